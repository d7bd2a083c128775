#!/usr/bin/env bash
# The bash completion: what it offers at each position in a small tree whose names hold spaces,
# then the same completion typed into an interactive bash, whose command line must come out
# quoted so that tarn gets the names whole.
# Usage: completion_test.sh COMPLETION-SCRIPT
set -uo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
socket=tarn-completion-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"

mkdir 'sub dir' plain 'odd*[x]' home
touch 'my archive.trn' old.trn notes.txt 'my notes.txt' .hidden.trn 'sub dir/inner.trn' \
  'sub dir/data.bin' plain/a.txt 'odd*[x]/q.trn' home/backup.trn

# shellcheck source=/dev/null
source "$script"
# Outside a real completion compopt cannot run; this one records that bash was asked to quote
# the names it inserts and to mark folders.
compopt() { asked_filenames="$*"; }

failures=0 cases=0
# check POSITION EXPECTED WORD... : completes the last WORD, as typed, after the others. EXPECTED
# is the sorted offer joined by ", ".
check() {
  local position=$1 expected=$2
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  asked_filenames=""
  _tarn tarn "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local actual
  actual=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | sed '/^$/d' | paste -sd'|' |
    sed 's/|/, /g')
  cases=$((cases + 1))
  local typed="${COMP_WORDS[*]}"
  printf '| %s | `%s` | %s |\n' "$position" "$typed" "${actual:-(nothing)}"
  if [ "$actual" != "$expected" ]; then
    echo "  expected: ${expected:-(nothing)}"
    failures=$((failures + 1))
  fi
  # Names are inserted through bash's quoting (and folders get their slash) whenever any are
  # offered after the command.
  if ((COMP_CWORD > 1)) && [ -n "$actual" ] && [ "$asked_filenames" != "-o filenames" ]; then
    echo "  compopt -o filenames was not asked for"
    failures=$((failures + 1))
  fi
}

echo '| position | words typed | offered |'
echo '|---|---|---|'
check command 'a, l, t, x' tarn ''
check command 'x' tarn x
check command '' tarn q
check command '--help, --version, -h' tarn -
check command '--version' tarn --v
# The archive of x and l: archives (and folders) while any match, else everything.
check 'x archive' '.hidden.trn, home, my archive.trn, odd*[x], old.trn, plain, sub dir' tarn x ''
check 'l archive' 'my archive.trn' tarn l 'my'
check 't archive' 'my archive.trn' tarn t 'my'
check 'l archive' 'my archive.trn' tarn l 'my\ a'
check 'x archive' 'my archive.trn' tarn x '"my a'
check 'x archive' 'my archive.trn' tarn x "'my a"
check 'x archive' 'notes.txt' tarn x 'n'
check 'x archive' 'sub dir/inner.trn' tarn x 'sub\ dir/'
check 'x archive' 'plain/a.txt' tarn x 'plain/'
check 'x archive' 'odd*[x]/q.trn' tarn x 'odd\*\[x\]/'
check 'x archive' 'odd*[x], old.trn' tarn x 'o'
check 'x archive' '' tarn x 'missing'
# The new archive of a: folders only, and -p before it.
check 'a archive' '-p, home, odd*[x], plain, sub dir' tarn a ''
check 'a archive' 'sub dir' tarn a 'sub'
check 'a archive' 'home, odd*[x], plain, sub dir' tarn a -p ''
# What a adds: switches, files and folders.
check 'a files' '-c, -s' tarn a new.trn '-'
check 'a files' 'my archive.trn, my notes.txt' tarn a new.trn 'my'
check 'a files' 'sub dir/data.bin, sub dir/inner.trn' tarn a new.trn -s 'sub\ dir/'
check 'a files' 'notes.txt' tarn a new.trn 'my\ notes.txt' -c 'n'
check 'a files' '-c, -s' tarn a -p new.trn '-'
# x's new names and l's nothing.
check 'x names' 'my archive.trn, my notes.txt' tarn x old.trn 'my'
check 'l extra' '' tarn l old.trn ''
check 't extra' '' tarn t old.trn ''
# ~/ is matched in the home folder and kept as typed.
HOME=$work/home check 'x archive' '~/backup.trn' tarn x '~/'

# The same through bash's own line editor: each line is typed with TABs, run with Enter, and a
# tarn function prints the words it was given. The tree has the same names.
tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 50 -c "$work" \
  "env -i HOME=$work/home TERM=screen PATH=/usr/bin:/bin INPUTRC=/dev/null PS1='$ ' \
   bash --norc --noprofile -i"
tmux -L "$socket" send-keys "source '$script'; tarn() { printf '<%s>' \"\$@\"; echo; }" Enter
# type_line POSITION KEYS... EXPECTED: sends the keys and Enter, then waits for EXPECTED on the
# screen.
type_line() {
  local position=$1 expected=${*: -1} screen="" typed="" key
  shift
  tmux -L "$socket" send-keys "${@:1:$#-1}" Enter
  for _ in $(seq 100); do
    screen=$(tmux -L "$socket" capture-pane -p)
    grep -qxF -- "$expected" <<<"$screen" && break
    sleep 0.1
  done
  cases=$((cases + 1))
  for key in "${@:1:$#-1}"; do
    if [ "$key" = Tab ]; then typed+='<TAB>'; else typed+=$key; fi
  done
  printf '| %s, typed | `%s` then Enter | tarn gets %s |\n' "$position" "$typed" "$expected"
  if ! grep -qxF -- "$expected" <<<"$screen"; then
    echo "  not on the screen:"
    sed 's/^/    /' <<<"$screen"
    failures=$((failures + 1))
  fi
  tmux -L "$socket" send-keys clear Enter
}
type_line 'x archive' 'tarn x my' Tab '<x><my archive.trn>'
type_line 'l archive' 'tarn l "sub' Tab Tab '<l><sub dir/inner.trn>'
type_line 'a files' 'tarn a new.trn sub' Tab d Tab '-s my\ n' Tab \
  '<a><new.trn><sub dir/data.bin><-s><my notes.txt>'
type_line 'a files' 'tarn a new.trn od' Tab Tab '<a><new.trn><odd*[x]/q.trn>'
type_line 'x archive' 'tarn x ~/b' Tab "<x><$work/home/backup.trn>"

echo "$((cases - failures)) passed, $failures failed"
((failures == 0))
