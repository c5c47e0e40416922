# Sourced by the build scripts: CMake arguments that put ccache in front of the compilers when
# it is installed, with paths inside the tree taken as relative, so a second clone of the same
# tree (CI's) builds from what an earlier build left in the cache.
compiler_cache=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR=1
  compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
