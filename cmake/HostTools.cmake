# In a cross build the tools that run during the build come from a build of this project for
# the build machine, made in host-tools/ of the build folder by its own compiler. Defines the
# same target names as the native build, so the rules that run them stay as they are.
include(ExternalProject)

set(recorder_host_tools_dir ${CMAKE_BINARY_DIR}/host-tools)
set(recorder_host_embed_page_assets
    ${recorder_host_tools_dir}/tools/embed_page_assets/embed_page_assets)

ExternalProject_Add(recorder_host_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${recorder_host_tools_dir}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DRECORDER_BUILD_TESTS=OFF -DRECORDER_BUILD_BENCH=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target embed_page_assets
    BUILD_BYPRODUCTS ${recorder_host_embed_page_assets}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_CONFIGURE ON
    USES_TERMINAL_BUILD ON)

add_executable(embed_page_assets IMPORTED GLOBAL)
set_target_properties(embed_page_assets PROPERTIES
    IMPORTED_LOCATION ${recorder_host_embed_page_assets}
    CROSSCOMPILING_EMULATOR "")
