# Installs the program the Linux way: the executable, a desktop entry carrying the identity of
# the packaged configuration, and the application icon in the hicolor theme.
include(GNUInstallDirs)

# The identity comes from the same data file the program carries, so the two cannot drift.
set(recorder_config_file ${PROJECT_SOURCE_DIR}/src/config/packaged_config.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${recorder_config_file})
file(READ ${recorder_config_file} recorder_config_json)
string(JSON recorder_product_name GET "${recorder_config_json}" productName)
string(JSON recorder_identifier GET "${recorder_config_json}" identifier)
string(JSON recorder_description GET "${recorder_config_json}" package description)
string(JSON recorder_package_name GET "${recorder_config_json}" package packageName)

if(TARGET tessam-recorder)
    install(TARGETS tessam-recorder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
endif()

# The entry is named after the identifier, which is also the application's id on the session
# bus, so desktops match the running window to it. Its Exec line is written at install time,
# when the prefix is known: a package installs under /usr whatever the build folder's prefix.
set(recorder_desktop_template ${CMAKE_BINARY_DIR}/${recorder_identifier}.desktop.in)
set(recorder_desktop_entry ${CMAKE_BINARY_DIR}/install/${recorder_identifier}.desktop)
set(INSTALL_BINDIR "@INSTALL_BINDIR@")  # kept for the install-time step below
file(CONFIGURE OUTPUT ${recorder_desktop_template} CONTENT [=[[Desktop Entry]
Type=Application
Name=@recorder_product_name@
Comment=@recorder_description@
Exec=@INSTALL_BINDIR@/@recorder_package_name@
Icon=@recorder_identifier@
Terminal=false
Categories=AudioVideo;Audio;Recorder;
]=] @ONLY)
install(CODE "
    set(INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${recorder_desktop_template}\" \"${recorder_desktop_entry}\" @ONLY)
" COMPONENT desktop)
install(FILES ${recorder_desktop_entry}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)

foreach(size IN ITEMS 16 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${size}x${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${recorder_identifier}.png COMPONENT desktop)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${recorder_identifier}.svg COMPONENT desktop)
