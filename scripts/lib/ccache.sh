# Sourced by the build scripts: compiler cache settings for CMake, when ccache is
# installed. Paths are hashed relative to the repository, so clones in other folders
# (and CI's fresh clone) reuse each other's objects; scripts/lib/ccache-launch runs
# each compile.
ZUN_CCACHE_ARGS=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd -P)}"
  export CCACHE_NOHASHDIR=true
  ZUN_CCACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER="$(pwd -P)/scripts/lib/ccache-launch"
                   -DCMAKE_CXX_COMPILER_LAUNCHER="$(pwd -P)/scripts/lib/ccache-launch")
fi
