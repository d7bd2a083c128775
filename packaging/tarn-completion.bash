# bash completion for tarn.                                                 -*- shell-script -*-
#
# Installed as share/bash-completion/completions/tarn, from where bash-completion loads it the
# first time `tarn` is completed; without bash-completion, `source` it from ~/.bashrc. It needs
# nothing but bash itself.
#
# What it offers, by position:
#   tarn <TAB>                the commands a, x, l and t; after a hyphen, --help, -h and --version.
#   tarn x|l|t <TAB>          the archive. If any of the names that complete the typed word is a
#                             file ending in .trn, those archives are offered, with the folders
#                             among the names so that archives further down can be reached.
#                             Otherwise every file and folder is offered, since an archive may
#                             have any name.
#   tarn a <TAB>              the new archive: folders only, since tarn never writes over a file,
#                             and the switch -p (format 3), after which the archive comes.
#   tarn a [-p] ARCHIVE ... <TAB>  files and folders to add, and the switches -s and -c.
#   tarn x ARCHIVE ... <TAB>  the new names for the entries: files and folders.
#   tarn l|t ARCHIVE <TAB>    nothing: l and t take the archive alone.
#
# The typed word is unquoted here and matched by globbing, so that names with spaces, quotes or
# glob characters match literally; bash then quotes what it inserts and puts a slash after a
# folder (compopt -o filenames).

# Prints the typed word without its shell quoting: backslashes, '...' and "...", closed or not.
_tarn_unquote() {
  local word=$1 out="" c quote=""
  local -i i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=""; else out+=$c; fi
    elif [[ $c == '\' ]]; then
      ((i++))
      c=${word:i:1}
      # Inside double quotes a backslash escapes only these; before anything else it stays.
      if [[ $quote == '"' && $c != [\$\`\"\\] ]]; then out+='\'; fi
      out+=$c
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then quote=""; else out+=$c; fi
    elif [[ $c == [\'\"] ]]; then
      quote=$c
    else
      out+=$c
    fi
  done
  printf '%s' "$out"
}

# Sets the array _tarn_names to the paths that begin with the prefix $1 (taken literally),
# hidden ones included, whatever the user's glob settings.
_tarn_paths() {
  local prefix=$1 settings
  settings=$(shopt -p nullglob dotglob failglob nocaseglob)
  shopt -s nullglob dotglob
  shopt -u failglob nocaseglob
  _tarn_names=("$prefix"*)
  eval "$settings"
}

_tarn() {
  local cur
  cur=$(_tarn_unquote "${2-${COMP_WORDS[COMP_CWORD]}}")
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '--help -h --version' -- "$cur"))
    else
      COMPREPLY=($(compgen -W 'a x l t' -- "$cur"))
    fi
    return 0
  fi
  # A leading ~/ is matched in the home folder and given back as typed.
  local home=""
  if [[ $cur == '~/'* ]]; then
    home=$HOME/
    cur=$home${cur#'~/'}
  fi

    local command=${COMP_WORDS[1]} name
  local -a _tarn_names
  # The archive's place: after -p, for format 3, one later.
  local -i archive=2
  [[ $command == a && ${COMP_WORDS[2]-} == -p ]] && ((COMP_CWORD > 2)) && archive=3
  if ((COMP_CWORD == 2)) && [[ $command == [xlt] ]]; then
    _tarn_paths "$cur"
    local -a archives=() folders=()
    for name in "${_tarn_names[@]}"; do
      if [[ -d $name ]]; then
        folders+=("$name")
      elif [[ $name == *.trn && -f $name ]]; then
        archives+=("$name")
      fi
    done
    if ((${#archives[@]})); then
      COMPREPLY=("${archives[@]}" "${folders[@]}")
    else
      COMPREPLY=("${_tarn_names[@]}")
    fi
    elif ((COMP_CWORD == archive)) && [[ $command == a ]]; then
    ((archive == 2)) && COMPREPLY=($(compgen -W '-p' -- "$cur"))
    _tarn_paths "$cur"
    for name in "${_tarn_names[@]}"; do
      [[ -d $name ]] && COMPREPLY+=("$name")
    done
  elif [[ $command == a ]]; then
    COMPREPLY=($(compgen -W '-s -c' -- "$cur"))
    _tarn_paths "$cur"
    COMPREPLY+=("${_tarn_names[@]}")
  elif [[ $command == x ]]; then
    _tarn_paths "$cur"
    COMPREPLY=("${_tarn_names[@]}")
  fi
  if [[ -n $home ]]; then
    local -i i
    for i in "${!COMPREPLY[@]}"; do
      COMPREPLY[i]="~/${COMPREPLY[i]#"$home"}"
    done
  fi
  ((${#COMPREPLY[@]})) && compopt -o filenames 2>/dev/null
  return 0
}

complete -F _tarn tarn
