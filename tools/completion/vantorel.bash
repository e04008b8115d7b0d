# Bash completion for ./vantorel: its commands, each command's options, the
# values they take (variants, profiles, boards, adapters, fuzz targets,
# parts), and the options of the program behind run, bench, decode, meter,
# monitor, station and fleet (as tools/program-options.txt lists them, and
# as the program's --help does once it is built).
#
#   source tools/completion/vantorel.bash      (this shell)
#   cp tools/completion/vantorel.bash ~/.local/share/bash-completion/completions/vantorel

# The front door is asked (it answers at once, building nothing): its
# commands from --help, a command's options from its help, where the help
# of a program the command forwards to comes too once that program is built.
_vantorel_ask() { VANTOREL_NO_BUILD=1 "$@" </dev/null 2>/dev/null; }
_vantorel_commands() { _vantorel_ask "$1" --help | sed -nE 's/^  ([a-z]+) +.*/\1/p'; echo help; }
_vantorel_opts() { # front-door command
  _vantorel_ask "$1" "$2" --help | grep -E '^ +-|^usage:' | grep -oE -- '(^|[ ,[])--?[a-zA-Z][a-zA-Z0-9-]*' |
    grep -oE -- '--?[a-zA-Z][a-zA-Z0-9-]*' | sort -u
  echo --help
  # The program's options before it is built, from the list the front door
  # checks them against.
  local prog
  case $2 in
    run) prog=vantorel-sim ;; bench | fleet | decode | meter | monitor | station) prog=vantorel-$2 ;; *) return ;;
  esac
  sed -n "s/^$prog://p" "$(dirname -- "$1")/tools/program-options.txt" 2>/dev/null | tr ' ' '\n' |
    sed -n 's/^\(--[a-z][a-z0-9-]*\)=\{0,1\}$/\1/p'
}
_vantorel() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local door=${COMP_WORDS[0]} top i cmd="" words=""
  top=$(dirname -- "$door")
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --yes | -y) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $cmd ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_vantorel_commands "$door") --yes --version --help" -- "$cur")
    return
  fi
  case $prev in
    --variant) words="3p-tcxo 3p-notcxo 1p-tcxo 1p-notcxo" ;;
    --profile) words="three_phase single_phase" ;;
    --board)
      words="tcxo no_tcxo"
      # debug --board alone means a real board: the options go on.
      [[ $cmd == debug ]] && words+=" $(_vantorel_opts "$door" debug)"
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
      help) ((i == COMP_CWORD - 1)) && words=$(_vantorel_commands "$door") ;;
      doctor)
        words="$(_vantorel_opts "$door" doctor) $(VANTOREL_NO_BUILD=1 "$door" doctor nosuch-part 2>&1 >/dev/null </dev/null |
          sed -n "s/.*unknown part 'nosuch-part' (\(.*\))/\1/p")"
        ;;
      fuzz)
        words=$(_vantorel_opts "$door" fuzz)
        [[ -f $top/tests/fuzz/targets.txt ]] && words+=" $(awk '!/^#/ && NF {print $1}' "$top/tests/fuzz/targets.txt")"
        ;;
      bench) words="emu $(_vantorel_opts "$door" bench)" ;;
      *) words=$(_vantorel_opts "$door" "$cmd") ;;
    esac
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _vantorel vantorel ./vantorel
