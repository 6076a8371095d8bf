# Sourced by the fetch scripts: npm_fetch DIR PACKAGE VERSION INTEGRITY packs
# the package by name and exact version into DIR, checks the tarball against
# its pinned sha512 integrity before anything is unpacked, and prints its path.
# A mismatch ends the script.
npm_fetch() {
  local dir=$1 pkg=$2 ver=$3 want=$4 file got
  file=$(cd "$dir" && npm pack --silent "$pkg@$ver" | tail -n 1)
  got=$(node -e 'const c=require("crypto"),f=require("fs");process.stdout.write("sha512-"+c.createHash("sha512").update(f.readFileSync(process.argv[1])).digest("base64"))' "$dir/$file")
  if [ "$got" != "$want" ]; then
    echo "$(basename "$0"): integrity mismatch for $pkg@$ver" >&2
    echo "  expected $want" >&2
    echo "  got      $got" >&2
    exit 1
  fi
  echo "$dir/$file"
}
