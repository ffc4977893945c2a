# bash completion for tovo-ai (and its older name, fernwhisk)

_tovo_ai_run_ids() {
  # Run ids of the folder named by --cwd earlier on the line, else of the working directory;
  # with a pattern, only runs whose saved status (a top-level member of the run's file) matches it.
  local statuses=$1 dir=. i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == --cwd ]]; then dir=${COMP_WORDS[i + 1]}; fi
  done
  dir=${dir/#\~/$HOME}
  local f ids=()
  for f in "$dir"/.fernwhisk/runs/*.json; do
    [[ -f $f ]] || continue
    if [[ -n $statuses ]] && ! grep -qE "^  \"status\": \"($statuses)\"" "$f" 2>/dev/null; then continue; fi
    f=${f##*/}
    ids+=("${f%.json}")
  done
  printf '%s\n' "${ids[@]}"
}

_tovo_ai() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="forecast go approve resume handoff usage ui prepare init history models doctor setup plan run diagnostics help"
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version -h -V" -- "$cur")
    return
  fi

  case $prev in
    --cwd)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return ;;
    --provider)
      mapfile -t COMPREPLY < <(compgen -W "codex claude" -- "$cur")
      return ;;
    --mode)
      mapfile -t COMPREPLY < <(compgen -W "economy balanced quality" -- "$cur")
      return ;;
    --run-id)
      # Only the runs the command can act on: a forecast awaiting approval, a paused or
      # interrupted (left running) job to resume, any run for a handoff.
      local statuses=
      case ${COMP_WORDS[1]} in
        approve) statuses=awaiting_approval ;;
        resume) statuses='paused|running' ;;
      esac
      mapfile -t COMPREPLY < <(compgen -W "$(_tovo_ai_run_ids "$statuses")" -- "$cur")
      return ;;
    --limit | --port | --budget | --budget-warn | --catalog-url | --wait-windows)
      return ;;
  esac

  local options
  case ${COMP_WORDS[1]} in
    forecast | go) options="--cwd --provider --json --refresh" ;;
    approve) options="--cwd --run-id --force-capacity --pause-over-forecast --wait --wait-windows --provider --budget --budget-warn --refresh" ;;
    resume) options="--cwd --run-id --pause-over-forecast --wait --wait-windows --at-reset --provider --budget --budget-warn --refresh" ;;
    handoff) options="--cwd --run-id" ;;
    usage) options="--provider --json --refresh" ;;
    ui) options="--cwd --port --no-open --catalog-url" ;;
    prepare | init) options="--cwd" ;;
    history) options="--cwd --limit --json --refresh" ;;
    models) options="--refresh --json" ;;
    doctor) options="--provider --probe-models --refresh --json" ;;
    setup) options="--provider --catalog-url" ;;
    plan) options="--cwd --mode --provider --refresh" ;;
    run) options="--cwd --provider --mode --budget --budget-warn --dry-run --skip-git-check --refresh" ;;
    diagnostics)
      ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "status on off" -- "$cur")
      return ;;
    help | --help | -h)
      ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      return ;;
    *) return ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$options -h" -- "$cur")
}

complete -F _tovo_ai tovo-ai fernwhisk
