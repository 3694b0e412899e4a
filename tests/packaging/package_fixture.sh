# Sourced by the install tests that need release packages:
#   package <version> [<out> [<bytes> [<after unpack>]]]
# makes one in $work/pkg-<version> (or <out>). Its launcher hands the unpacking and the judging of
# versions to the real program and otherwise prints its version; <after unpack>, when given, is
# run after a finished unpack instead of returning, so that a test can find the install in the
# middle of it. <bytes> of random data stand for the engine; the icons are of the sizes in
# $icon_sizes (two by default). Needs make_package, entry, icons, secret, public, program, id and work.
package() {
  local version="$1" payload="$work/payload-$1" size
  rm -rf "$payload"
  mkdir -p "$payload/share/applications"
  {
    printf '#!/bin/sh\nif [ "$1" = --compare-versions ]; then\n  exec "%s" "$@"\nfi\n' "$program"
    printf 'if [ "$1" = --unpack-update-package ]; then\n'
    if [ -n "${4:-}" ]; then
      printf '  "%s" "$@" || exit\n  %s\n' "$program" "$4"
    else
      printf '  exec "%s" "$@"\n' "$program"
    fi
    printf 'fi\necho kivo %s\n' "$version"
  } > "$payload/kivo-desktop"
  chmod 755 "$payload/kivo-desktop"
  [ -z "${3:-}" ] || head -c "$3" /dev/urandom > "$payload/kivo"
  cp "$entry" "$payload/share/applications/"
  for size in ${icon_sizes:-32 256}; do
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
