# Hardening of every program, on the shared compile setup (velquist_common), in every build
# type: the flags Debian's dpkg-buildflags gives with hardening=+all, and the stack-clash and
# control-flow protection on top. Checked one by one, so a compiler or target without one
# (clang, another architecture) still builds. Included after Sanitizers.cmake, which decides
# VELQUIST_SANITIZE.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

# -Werror=format-security is checked together with the -Wformat it needs (which -Wall holds).
set(CMAKE_REQUIRED_FLAGS -Wformat)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection
             -Werror=format-security)
  string(MAKE_C_IDENTIFIER "VELQUIST_CXX_ACCEPTS${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag})
  if(${have_flag})
    target_compile_options(velquist_common INTERFACE ${flag})
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)

# Position-independent programs (and their static libraries, so they can be linked into one).
check_pie_supported(LANGUAGES CXX)
set_property(TARGET velquist_common PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)

# Read-only relocations, resolved all at start.
foreach(flag -Wl,-z,relro -Wl,-z,now)
  string(MAKE_C_IDENTIFIER "VELQUIST_LINKER_ACCEPTS${flag}" have_flag)
  check_linker_flag(CXX ${flag} ${have_flag})
  if(${have_flag})
    target_link_options(velquist_common INTERFACE ${flag})
  endif()
endforeach()

# Checked buffer sizes in the C library's string and memory calls. They need optimisation
# (glibc warns without it), and they stay out of sanitizer builds: the checking variants
# (__memcpy_chk and the like) go around the sanitizers' own interceptors, which would then miss
# the very overflows they are there to find. A _FORTIFY_SOURCE already in the flags is left be.
string(TOUPPER "${CMAKE_BUILD_TYPE}" velquist_build_type)
set(velquist_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${velquist_build_type}}")
string(REGEX MATCHALL "(^| )-O[^ ]*" velquist_optimisations "${velquist_flags}")
list(POP_BACK velquist_optimisations velquist_last_optimisation)
string(STRIP "${velquist_last_optimisation}" velquist_last_optimisation)
# Whether the programs are to have checked calls; the package tests look for them then.
set(VELQUIST_FORTIFY no)
if(velquist_flags MATCHES "_FORTIFY_SOURCE")
  message(STATUS "Hardening: _FORTIFY_SOURCE as the flags give it")
elseif(NOT VELQUIST_SANITIZE STREQUAL "")
  message(STATUS "Hardening: no _FORTIFY_SOURCE in a sanitizer build")
elseif(velquist_last_optimisation STREQUAL "" OR velquist_last_optimisation STREQUAL "-O0")
  message(STATUS "Hardening: no _FORTIFY_SOURCE without optimisation")
else()
  target_compile_definitions(velquist_common INTERFACE _FORTIFY_SOURCE=2)
  set(VELQUIST_FORTIFY yes)
endif()
