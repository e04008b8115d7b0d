# Bash completion for ./vantorel: its commands, each command's options, the
# values they take (variants, profiles, boards, adapters, fuzz targets,
# parts), and the options of the program behind run, bench, decode, meter,
# monitor and fleet as that program's --help lists them once it is built.
#
#   source tools/completion/vantorel.bash      (this shell)
#   cp tools/completion/vantorel.bash ~/.local/share/bash-completion/completions/vantorel

_vantorel_commands="build run test bench flash debug lint fleet fuzz decode meter monitor doctor help"
_vantorel_variant_opts="--variant --profile --board"

# The options of a command as the front door takes them.
_vantorel_opts() {
  case $1 in
    build) echo "$_vantorel_variant_opts --all --debug --help" ;;
    run) echo "$_vantorel_variant_opts --help" ;;
    test) echo "-R -j --sanitize --help" ;;
    bench) echo "emu --help" ;;
    flash) echo "$_vantorel_variant_opts --image --no-build --serial --adapter --dry-run --help" ;;
    debug) echo "$_vantorel_variant_opts --debug --skip-rebuild --dry-run --help" ;;
    lint) echo "-j --help" ;;
    fuzz) echo "--seconds --list --help" ;;
    doctor) echo "--sizes --help" ;;
    fleet | decode | meter | monitor) echo "--help" ;;
  esac
}

# The program a command forwards to, in the host tree.
_vantorel_program() {
  case $1 in
    run) echo sim/runner/vantorel-sim ;;
    bench) echo bench/vantorel-bench ;;
    decode) echo tools/decode/vantorel-decode ;;
    meter) echo sim/hil/vantorel-meter ;;
    monitor) echo tools/monitor/vantorel-monitor ;;
    fleet) echo tools/fleet/vantorel-fleet ;;
  esac
}

_vantorel() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local top i cmd="" words=""
  top=$(dirname -- "${COMP_WORDS[0]}")
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --yes | -y) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $cmd ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_vantorel_commands --yes --version --help" -- "$cur")
    return
  fi
  case $prev in
    --variant) words="3p-tcxo 3p-notcxo 1p-tcxo 1p-notcxo" ;;
    --profile) words="three_phase single_phase" ;;
    --board)
      words="tcxo no_tcxo"
      # debug --board alone means a real board: the options go on.
      [[ $cmd == debug ]] && words+=" $(_vantorel_opts debug)"
      ;;
    --adapter)
      mapfile -t COMPREPLY < <(compgen -W "stlink cmsis-dap jlink" -- "$cur"; compgen -f -X '!*.cfg' -- "$cur")
      return
      ;;
    --image)
      mapfile -t COMPREPLY < <(compgen -f -X '!*.elf' -- "$cur"; compgen -d -- "$cur")
      return
      ;;
    -R | -j | --seconds | --serial) return ;;
  esac
  if [[ -z $words ]]; then
    case $cmd in
      help) ((i == COMP_CWORD - 1)) && words=$_vantorel_commands ;;
      doctor) words="$(_vantorel_opts doctor) simulator toolchain tests bench lint debugger board fuzz plot" ;;
      fuzz)
        words=$(_vantorel_opts fuzz)
        [[ -f $top/tests/fuzz/targets.txt ]] && words+=" $(awk '!/^#/ && NF {print $1}' "$top/tests/fuzz/targets.txt")"
        ;;
      *)
        words=$(_vantorel_opts "$cmd")
        local prog
        prog=$(_vantorel_program "$cmd")
        local host=${VANTOREL_HOST_DIR:-${VANTOREL_BUILD_DIR:-$top/build}/host}
        [[ -n $prog && -x $host/$prog ]] &&
          words+=" $("$host/$prog" --help 2>/dev/null | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u | tr '\n' ' ')"
        ;;
    esac
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _vantorel vantorel ./vantorel
