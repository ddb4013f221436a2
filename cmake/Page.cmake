# Builds the page (web/) with its own npm build and compresses the result into the table
# that recorder_page_assets compiles in. Defines RECORDER_PAGE_ASSETS_SOURCE.
find_program(RECORDER_NPM npm REQUIRED)

set(recorder_web_dir ${PROJECT_SOURCE_DIR}/web)
set(recorder_page_dist ${CMAKE_BINARY_DIR}/page-dist)
set(recorder_page_stamp ${CMAKE_BINARY_DIR}/page-dist.stamp)
set(RECORDER_PAGE_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)

file(GLOB_RECURSE recorder_page_inputs CONFIGURE_DEPENDS
     ${recorder_web_dir}/src/*
     ${recorder_web_dir}/public/*)
list(APPEND recorder_page_inputs
     ${recorder_web_dir}/index.html
     ${recorder_web_dir}/package.json
     ${recorder_web_dir}/package-lock.json
     ${recorder_web_dir}/vite.config.ts
     ${recorder_web_dir}/tsconfig.json)

# The output folder is emptied first: the bundle's hashed names change from build to build,
# and stale files must not end up in the program.
add_custom_command(
    OUTPUT ${recorder_page_stamp}
    COMMAND ${CMAKE_COMMAND} -E env
            VITE_PRODUCTION_API_BASE=${RECORDER_PRODUCTION_API_BASE}
            ${RECORDER_NPM} run build -- --outDir ${recorder_page_dist} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${recorder_page_stamp}
    WORKING_DIRECTORY ${recorder_web_dir}
    DEPENDS ${recorder_page_inputs}
    COMMENT "Building the page"
    VERBATIM)

# A cross build makes the tool for this machine first (cmake/HostTools.cmake).
set(recorder_embed_tool embed_page_assets)
if(TARGET recorder_host_tools)
    list(APPEND recorder_embed_tool recorder_host_tools)
endif()
add_custom_command(
    OUTPUT ${RECORDER_PAGE_ASSETS_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND embed_page_assets ${recorder_page_dist} ${RECORDER_PAGE_ASSETS_SOURCE}
    DEPENDS ${recorder_page_stamp} ${recorder_embed_tool}
    COMMENT "Embedding the page files"
    VERBATIM)
