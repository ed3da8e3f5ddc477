# Bash completion of the orvane command: its commands, the models of the
# model home where a command takes a model name, each command's options,
# and file names elsewhere.
_orvane_models() {
  local home="${ORVANE_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/orvane}" d
  for d in "$home"/Data/*/; do
    [ -d "$d" ] || continue
    d="${d%/}"
    d="${d##*/}"
    [ "$d" = Global ] || printf '%s\n' "$d"
  done
}

_orvane() {
  local cur prev cmd opts
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "new use test rank single describe console batch join validate score serve build --help --version" -- "$cur"))
    return
  fi
  cmd="${COMP_WORDS[1]}"
  case "$prev" in
    --model | --database)
      COMPREPLY=($(compgen -W "$(_orvane_models)" -- "$cur"))
      return ;;
    --format) COMPREPLY=($(compgen -W "sdf smi csv tsv" -- "$cur")); return ;;
    --dimension) COMPREPLY=($(compgen -W "2 3" -- "$cur")); return ;;
    --method) COMPREPLY=($(compgen -W "l a" -- "$cur")); return ;;
    --port | --host | --threads | --folds | --keyword | --delimiter | --smiles-column | --name-column | \
      --max-molecules | --max-body)
      return ;;
  esac
  case "$cmd" in
    new) opts="--keyword --kow --delimiter --database --dimension --method" ;;
    use) opts="--delimiter --ranking --dimension --method --slice" ;;
    batch) opts="--jobs --hosts --part --slurm --delimiter --dimension --method" ;;
    join) opts="--ranking --help" ;;
    test | rank) opts="--dimension --method --delimiter" ;;
    single) opts="--model" ;;
    describe) opts="--model --libraries" ;;
    validate) opts="--folds --keyword --out" ;;
    serve) opts="--port --host --model --threads --max-molecules --max-body" ;;
    *) opts="" ;;
  esac
  case "$cmd" in
    new | use | test | rank | single | describe | batch | validate) opts="$opts --format --smiles-column --name-column --standardize --help" ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  # The model name comes first for the commands that take one.
  case "$cmd" in
    new | use | test | rank | batch)
      if [ "$COMP_CWORD" -eq 2 ]; then
        COMPREPLY=($(compgen -W "$(_orvane_models)" -- "$cur"))
        return
      fi ;;
    console | build) return ;;
  esac
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _orvane orvane
