# Hardens every target as a distribution builds its packages: a
# position-independent executable, a stack protector, fortified libc calls
# when optimizing, and relocations that are resolved at start and then made
# read-only. Each part is left out when the user's own flags already say
# something about it (CXXFLAGS and LDFLAGS, or the CMAKE_*_FLAGS cache
# entries), so that a packager's choice stands unchanged.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# The flags that the build uses whatever this file adds: the user's and the
# build type's.
string(TOUPPER "${CMAKE_BUILD_TYPE}" nandpeel_build_type)
set(nandpeel_given_cxx_flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${nandpeel_build_type}} ")
set(nandpeel_given_link_flags " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${nandpeel_build_type}} ")

if(NOT "${nandpeel_given_cxx_flags}${nandpeel_given_link_flags}" MATCHES " -(f(no-)?(pie|PIE)|no-pie|static-pie) ")
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

if(NOT nandpeel_given_cxx_flags MATCHES " -f(no-)?stack-protector")
    check_cxx_compiler_flag(-fstack-protector-strong NANDPEEL_HAVE_STACK_PROTECTOR_STRONG)
    if(NANDPEEL_HAVE_STACK_PROTECTOR_STRONG)
        add_compile_options(-fstack-protector-strong)
    endif()
endif()

# Level 3 needs the compiler's dynamic object sizes and glibc 2.34; elsewhere
# level 2 is what the C library offers.
if(NOT nandpeel_given_cxx_flags MATCHES "_FORTIFY_SOURCE")
    check_cxx_source_compiles([[
        #include <cstddef>
        #if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34) || !defined(__has_builtin)
        #error no level 3
        #elif !__has_builtin(__builtin_dynamic_object_size)
        #error no level 3
        #endif
        int main() { return 0; }]] NANDPEEL_HAVE_FORTIFY_3)
    if(NANDPEEL_HAVE_FORTIFY_3)
        set(nandpeel_fortify 3)
    else()
        set(nandpeel_fortify 2)
    endif()
    # Fortification works only in optimized code, and glibc warns about it
    # elsewhere. Built-in defaults of some compilers define it already.
    get_property(nandpeel_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    if(nandpeel_multi_config)
        set(nandpeel_optimizing "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    elseif(nandpeel_given_cxx_flags MATCHES ".* -O([^ ]*) " AND NOT CMAKE_MATCH_1 STREQUAL "0")
        set(nandpeel_optimizing 1) # the last -O option counts
    else()
        set(nandpeel_optimizing 0)
    endif()
    add_compile_options("$<${nandpeel_optimizing}:-U_FORTIFY_SOURCE>"
                        "$<${nandpeel_optimizing}:-D_FORTIFY_SOURCE=${nandpeel_fortify}>")
endif()

# A linker option, unless the given link flags match the pattern.
function(nandpeel_link_option option pattern)
    if(NOT nandpeel_given_link_flags MATCHES "${pattern}")
        string(MAKE_C_IDENTIFIER "NANDPEEL_HAVE_LINK${option}" have)
        check_linker_flag(CXX "LINKER:${option}" ${have})
        if(${have})
            add_link_options("LINKER:${option}")
        endif()
    endif()
endfunction()
nandpeel_link_option(-z,relro "relro")
nandpeel_link_option(-z,now "(-z[ ,]|--)(now|lazy)")
