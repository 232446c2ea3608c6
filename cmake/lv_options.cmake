# Flags every target of ours links through lv_options.
add_library(lv_options INTERFACE)
target_compile_options(lv_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# g++ 12 at -O2/-O3 reports std::string copies inlined from libstdc++ as out of bounds
# (a known false positive of that release); the sanitizer build keeps both checks on.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(lv_options INTERFACE $<$<CONFIG:Release>:-Wno-array-bounds> $<$<CONFIG:Release>:-Wno-stringop-overflow> $<$<CONFIG:Release>:-Wno-stringop-overread>)
endif()
target_include_directories(lv_options INTERFACE ${PROJECT_SOURCE_DIR})

set(_lv_editions lumvale scribbet penroy tandry brassleaf orbatch sundrel corvatch)
list(FIND _lv_editions "${LV_EDITION}" LV_EDITION_INDEX)
if(LV_EDITION_INDEX LESS 0)
  message(FATAL_ERROR "unknown edition ${LV_EDITION}")
endif()
# The release's short commit id and ref, shown by --version, /status and the start-up
# log line; fixed per release rather than read from the checkout.
set(LV_GIT_COMMIT "6ee17a160" CACHE STRING "Short commit id of this release")
set(LV_GIT_REF "HEAD" CACHE STRING "Ref name of this release")
target_compile_definitions(lv_options INTERFACE
  LV_BUILD_EDITION_INDEX=${LV_EDITION_INDEX}
  LV_VERSION="${PROJECT_VERSION}"
  LV_GIT_COMMIT="${LV_GIT_COMMIT}"
  LV_GIT_REF="${LV_GIT_REF}"
  SPDLOG_FMT_EXTERNAL)

if(LV_SANITIZE)
  target_compile_options(lv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(lv_options INTERFACE -fsanitize=address,undefined)
endif()

if(LV_FUZZ)
  target_compile_options(lv_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(lv_options INTERFACE -fsanitize=address,undefined)
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND NOT LV_FUZZ)
  target_link_options(lv_options INTERFACE -fuse-ld=mold)
endif()
