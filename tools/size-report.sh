#!/usr/bin/env bash
# Size report of a firmware image: flash and RAM used, and who takes the flash
# (our own code versus the runtime libraries), from the link map next to the
# ELF. Our code is split into the HAL layer (the services a vendor HAL would
# provide: Drivers/STM32WLxx_HAL_Driver and Drivers/CMSIS), the start-up code
# and runtime hooks, the board modules, and the rest; only the HAL layer is
# held against the vendor bar, since only it does the vendor HAL's job.
#
# usage: tools/size-report.sh path/to/vantorel.elf
set -euo pipefail

die() { printf 'size-report: %s\n' "$*" >&2; exit 1; }

[[ $# -eq 1 ]] || die "usage: $0 <image.elf>"
elf=$1
[[ -f $elf ]] || die "no such image: $elf"
map=${elf%.elf}.map
[[ -f $map ]] || die "no link map beside the image: $map"
command -v arm-none-eabi-size >/dev/null 2>&1 || die "arm-none-eabi-size not found (binutils-arm-none-eabi)"

FLASH_SIZE=$((256 * 1024))
RAM_SIZE=$((64 * 1024))
# The vendor platform layer for the same services takes 9.5 KB of flash; ours
# should take no more than a third of it.
VENDOR_BAR=$((9728))

# Per section: everything loaded into flash counts as text, .data counts in
# flash (its initial values) and in RAM; the heap and stack reservation is not
# data and is left out.
read -r text data bss < <(arm-none-eabi-size -A "$elf" | awk '
  $1 == ".data" { d = $2 } $1 == ".bss" { b = $2 }
  $1 ~ /^\.(isr_vector|text|rodata|ARM|ARM\.extab|preinit_array|init_array|fini_array)$/ { t += $2 }
  END { print t + 0, d + 0, b + 0 }')
[[ -n ${bss:-} ]] || die "cannot read the section sizes of $elf"

# Every input section placed in flash (or, for .data, whose initial values
# are in flash), summed per owner.
awk -v flash_lo=$((0x08000000)) -v flash_hi=$((0x08000000 + FLASH_SIZE)) \
    -v ram_lo=$((0x20000000)) -v ram_hi=$((0x20000000 + RAM_SIZE)) \
    -v text="$text" -v data="$data" -v bss="$bss" \
    -v flash_size=$FLASH_SIZE -v ram_size=$RAM_SIZE -v bar=$VENDOR_BAR '
function hex(s,   i, c, v) {
  v = 0; s = tolower(s); sub(/^0x/, "", s)
  for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)); if (c == 0) break; v = v * 16 + c - 1 }
  return v
}
function owner(file) {
  if (file ~ /libc_nano|libc\.a|libg_nano|libg\.a/) return "libc"
  if (file ~ /libm\.a/) return "libm"
  if (file ~ /libgcc|crt[a-z0-9]*\.o/) return "libgcc"
  if (file ~ /libstdc\+\+|libsupc\+\+/) return "libstdc++"
  if (file ~ /(^|\/)Drivers\/(CMSIS|STM32WLxx_HAL_Driver)\//) return "hal"
  if (file ~ /(^|\/)Core\/Startup\/|(^|\/)Core\/Src\/(system_stm32wlxx|syscalls|sysmem)\.cpp/) return "startup"
  if (file ~ /(^|\/)Core\/Src\/(gpio|usart|iwdg|subghz|stm32wlxx_hal_msp|stm32wlxx_it)\.cpp/) return "board"
  if (file ~ /(^|\/)firmware\/|CMakeFiles\/vantorel\.dir\//) return "ours"
  return "other"
}
function count(name, addr, size, file,   a, n, o) {
  a = hex(addr); n = hex(size)
  if (n == 0) return
  if (a >= flash_lo && a < flash_hi) o = owner(file)
  else if (a >= ram_lo && a < ram_hi && name ~ /^\.data/) o = owner(file)
  else return
  sum[o] += n
}
function kb(n) { return sprintf("%6d B %6.1f KB", n, n / 1024) }
/^Linker script and memory map/ { in_map = 1; next }
!in_map { next }
/^ \*fill\*/ { n = hex($3); if (n > 0 && hex($2) >= flash_lo && hex($2) < flash_hi) sum["fill"] += n; next }
/^ (\.|COMMON)/ {
  if (NF >= 4 && $2 ~ /^0x/ && $3 ~ /^0x/) { count($1, $2, $3, $4); pending = "" }
  else if (NF == 1) pending = $1
  next
}
pending != "" {
  if (NF >= 3 && $1 ~ /^0x/ && $2 ~ /^0x/) count(pending, $1, $2, $3)
  pending = ""
}
END {
  flash = text + data; ram = data + bss
  ours = sum["hal"] + sum["startup"] + sum["board"] + sum["ours"]
  libs = sum["libc"] + sum["libm"] + sum["libgcc"] + sum["libstdc++"]
  third = int(bar / 3)
  printf "flash used      %s of %d KB (%.1f %%)\n", kb(flash), flash_size / 1024, 100 * flash / flash_size
  printf "RAM used        %s of %d KB (%.1f %%): .data %d B, .bss %d B\n", kb(ram), ram_size / 1024, 100 * ram / ram_size, data, bss
  printf "  our code      %s\n", kb(ours)
  printf "    HAL layer   %s  bar %d B (a third of the vendor HAL'"'"'s %.1f KB): %s\n", kb(sum["hal"]), third, bar / 1024, sum["hal"] <= third ? sprintf("%d B under", third - sum["hal"]) : sprintf("OVER THE BAR by %d B", sum["hal"] - third)
  printf "    start-up    %s  (vector table, reset code, system and runtime hooks)\n", kb(sum["startup"])
  printf "    board       %s  (gpio, usart, iwdg, subghz, msp, it)\n", kb(sum["board"])
  printf "    the rest    %s\n", kb(sum["ours"])
  printf "  libraries     %s\n", kb(libs)
  printf "    libc_nano   %s\n", kb(sum["libc"])
  printf "    libm        %s\n", kb(sum["libm"])
  printf "    libgcc      %s\n", kb(sum["libgcc"])
  printf "    libstdc++   %s\n", kb(sum["libstdc++"])
  # What no part holds: padding and objects of no known owner. The map lists
  # mergeable strings at their size before the linker merged them, so the
  # parts may add up to a little more than the image: shown as negative.
  rest = flash - ours - libs
  if (rest >= 0) printf "  other/padding %s\n", kb(rest)
  else printf "  merged strings%s  (listed in each object, kept once in the image)\n", kb(rest)
}' "$map"
