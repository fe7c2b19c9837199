# bash completion for plinkard. The commands and options are read from the
# program's own --help when asked for, so they never drift from it.

# "--name" or "--name VALUE" for each option the help of $2 (a command, or
# none: the program's) lists.
_plinkard_options() {
  local prog=$1 command=$2
  "$prog" ${command:+"$command"} --help 2>/dev/null |
    sed -n 's/^  \(-[a-zA-Z], \)\{0,1\}\(--[a-z][a-z-]*\)\( [A-Z][A-Z:[]*\]\{0,1\}\)\{0,1\}.*/\2\3/p'
}

_plinkard() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local prog=${COMP_WORDS[0]}
  COMPREPLY=()

  # The command is the first word that is neither an option nor an
  # option's value.
  local command= i word skip= name value
  local -A value_kind=()
  while read -r name value; do
    [ -n "$value" ] && value_kind[$name]=$value
  done < <(_plinkard_options "$prog" "")
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [ -n "$skip" ]; then skip=; continue; fi
    case $word in
      --*=*) ;;
      --*) [ -n "${value_kind[$word]:-}" ] && skip=1 ;;
      -*) ;;
      *) command=$word; break ;;
    esac
  done

  local options=()
  if [ -n "$command" ]; then
    while read -r name value; do
      options+=("$name")
      [ -n "$value" ] && value_kind[$name]=$value
    done < <(_plinkard_options "$prog" "$command")
  fi

  # The value of an option: a file or folder where it names one.
  if [ -n "$prev" ] && [ -n "${value_kind[$prev]:-}" ]; then
    case ${value_kind[$prev]} in
      FILE) COMPREPLY=($(compgen -f -- "$cur")) ;;
      DIR) COMPREPLY=($(compgen -d -- "$cur")) ;;
    esac
    return 0
  fi

  if [ -z "$command" ]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "--help --version --log" -- "$cur"))
    else
      local commands
      commands=$("$prog" --help 2>/dev/null |
        sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
      COMPREPLY=($(compgen -W "$commands help" -- "$cur"))
    fi
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${options[*]} --help" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
  return 0
}
complete -o filenames -F _plinkard plinkard
