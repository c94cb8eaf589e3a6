# Sourced by the tests that use the installed library the way a user would.
# qs3_install BUILD PREFIX: installs the build at BUILD into PREFIX (made fresh by the caller) and
# sets qs3_libdir (where libquorvane_s3.so lies) and qs3_pkgconfig (where quorvane_s3.pc lies).
qs3_install() {
  cmake --install "$1" --prefix "$2" >/dev/null
  qs3_pkgconfig=$(dirname "$(find "$2" -name quorvane_s3.pc | head -n 1)")
  qs3_libdir=$(dirname "$(find "$2" -name 'libquorvane_s3.so' | head -n 1)")
}
