# Sourced by the install tests that need release packages: package <version> [<out> [<bytes>]]
# makes one in $work/pkg-<version> (or <out>) whose launcher hands the unpacking to the real
# program (and the judging of versions) and otherwise prints its version; <bytes> of random data stand for the engine. Needs make_package, entry, icons, secret, public, program, id and work.
package() {
  local version="$1" payload="$work/payload-$1" size
  rm -rf "$payload"
  mkdir -p "$payload/share/applications"
  printf '#!/bin/sh\ncase "$1" in --unpack-update-package | --compare-versions) exec "%s" "$@" ;; esac\necho kivo %s\n' \
    "$program" "$version" > "$payload/kivo-desktop"
  chmod 755 "$payload/kivo-desktop"
  [ -z "${3:-}" ] || head -c "$3" /dev/urandom > "$payload/kivo"
  cp "$entry" "$payload/share/applications/"
  for size in 32 256; do
    mkdir -p "$payload/share/icons/hicolor/${size}x${size}/apps"
    cp "$icons/kivo-$size.png" "$payload/share/icons/hicolor/${size}x${size}/apps/$id.png"
  done
  "$make_package" --version "$version" --payload "$payload" --secret-key "$secret" --public-key "$public" \
    --out "${2:-$work/pkg-$version}" --identifier "$id"
}

# Everything under a folder: each path with its kind and mode and link target, then each file's hash.
snapshot() {
  (cd "$1" && find . -printf '%p %M %l\n' | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z \
    | xargs -0r sha256sum)
}
