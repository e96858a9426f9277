#!/usr/bin/env bash
# Builds OpenSSL's libcrypto for manylinux2014 (x86_64, glibc 2.17) with Zig's C compiler: a
# static, position-independent archive with only the default provider built in (no shared
# library, no loadable modules or engines, no automatic openssl.cnf), so that the wheel's
# module carries its own AES and CMAC and loads no libcrypto of the user's system. The
# symbols stay private to the module: its link keeps only PyInit__korvel global.
#
# The source is Debian's source package of OpenSSL (upstream's release with Debian's security
# fixes), fetched by apt-get through a private apt state under build/ whose deb-src entries
# mirror the machine's own deb entries; apt checks it against the signed index. The result is
# cached under build/libcrypto/ by the source's version and this script's contents: a rerun
# prints the cached prefix at once, without the network.
#
# Usage: bash scripts/build_libcrypto.sh     prints the prefix (include/, lib/libcrypto.a)
# Needs: scripts/setup.sh's packages (apt-get, dpkg-source, perl, make) and the ziglang
# package in PYTHON's environment (default .venv). Root, for apt-get's private update.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-$here/.venv/bin/python}"
cache="$here/build/libcrypto"
jobs="${KORVEL_JOBS:-2}"
mkdir -p "$cache"

# What the archive depends on besides the source: these options and the compiler.
options=(no-shared no-module no-dso no-engine no-autoload-config no-tests
  no-legacy no-ssl no-tls no-dtls no-sock no-ui-console no-srp no-psk no-srtp no-ct no-ocsp
  no-cms no-cmp no-ts no-rfc3779 no-comp no-aria no-bf no-blake2 no-camellia no-cast no-chacha
  no-poly1305 no-des no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rmd160 no-seed no-siphash no-sm2
  no-sm3 no-sm4 no-whirlpool no-scrypt no-gost no-ocb no-siv no-dsa no-dh no-ec)
# linux-x86_64 keeps the assembler of AES-NI; -fPIC since the archive goes into a module.
flags=(linux-x86_64 -fPIC -fvisibility=hidden)
key="$(printf '%s\n' "${options[@]}" "${flags[@]}" | cat - "$here/cmake/zig-cc" | sha256sum | cut -c1-12)"
for stamp in "$cache"/install-*-"$key"/lib/libcrypto.a; do
  if [ -f "$stamp" ]; then
    dirname "$(dirname "$stamp")"
    exit 0
  fi
done

# The source package, through apt state of our own: the machine's lists stay as they are.
apt="$cache/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
: >"$apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources.list.d/$(basename "$f")"
done
apt_opts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/sources.list.d"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
  -o APT::Sandbox::User=root -o Debug::NoLocking=1)
apt-get -qq "${apt_opts[@]}" update >&2 || echo "apt-get update reported errors; trying the source anyway" >&2
# The newest version whose files the mirror serves (an index can name one not yet there).
version=""
for v in $(apt-cache "${apt_opts[@]}" showsrc openssl | sed -n 's/^Version: //p' | sort -Vr); do
  if [ -f "$cache/src-$v/Configure" ]; then
    version="$v"
    break
  fi
  rm -rf "$cache/fetch" && mkdir -p "$cache/fetch"
  if (cd "$cache/fetch" && apt-get -qq "${apt_opts[@]}" source "openssl=$v" >&2); then
    rm -rf "$cache/src-$v"
    mv "$(find "$cache/fetch" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*')" "$cache/src-$v"
    version="$v"
    break
  fi
  echo "openssl $v could not be fetched; trying an older one" >&2
done
rm -rf "$cache/fetch"
[ -n "$version" ] || { echo "no source package of openssl could be fetched" >&2; exit 1; }
src="$cache/src-$version"

# Zig's compilers come from the ziglang package in PYTHON's environment.
export KORVEL_ZIG_PYTHON="$PY"
export ZIG_GLOBAL_CACHE_DIR="${ZIG_GLOBAL_CACHE_DIR:-$here/build/zig-cache}"
prefix="$cache/install-$version-$key"
obj="$cache/obj-$version-$key"
rm -rf "$obj" "$prefix"
mkdir -p "$obj"
cd "$obj"
CC="$here/cmake/zig-cc" AR=ar RANLIB=ranlib perl "$src/Configure" "${flags[@]}" \
  --prefix="$prefix" --libdir=lib --openssldir=/nonexistent/korvel-ssl "${options[@]}" >&2
make -s -j "$jobs" build_generated >&2
make -s -j "$jobs" libcrypto.a >&2
mkdir -p "$prefix/lib" "$prefix/include/openssl"
cp libcrypto.a "$prefix/lib/"
cp "$src"/include/openssl/*.h "$obj"/include/openssl/*.h "$prefix/include/openssl/"
echo "$version" >"$prefix/VERSION"
cd "$here"
rm -rf "$obj"
echo "$prefix"
