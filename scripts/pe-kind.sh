# Sourced: what a Windows program file is, read from its headers.
#   pe_kind FILE     prints "PE32 (i686)" or "PE32+ (x86_64)"; fails with the reason otherwise

pe_kind() {
  local file=$1 offset machine magic
  [ -f "$file" ] || { echo "missing"; return 1; }
  [ "$(head -c 2 "$file")" = MZ ] || { echo "no MZ header"; return 1; }
  offset=$(od -An -tu4 --endian=little -j 60 -N 4 "$file" | tr -d ' ')
  [ "$(od -An -tx1 -j "$offset" -N 4 "$file" | tr -d ' ')" = 50450000 ] ||
    { echo "no PE signature"; return 1; }
  machine=$(od -An -tx2 --endian=little -j $((offset + 4)) -N 2 "$file" | tr -d ' ')
  magic=$(od -An -tx2 --endian=little -j $((offset + 24)) -N 2 "$file" | tr -d ' ')
  case "$machine/$magic" in
    014c/010b) echo "PE32 (i686)" ;;
    8664/020b) echo "PE32+ (x86_64)" ;;
    *) echo "PE machine 0x$machine, optional header 0x$magic"; return 1 ;;
  esac
}
