# What `make install` (cmake --install) puts under the prefix:
#
#   bin/halsim                     a link to lib/halsim/bin/halsim
#   lib/halsim/bin/halsim          the program; it finds its plug-ins in ../modules
#   lib/halsim/lib/libhalhost.so   the host, which the plug-ins resolve against
#   lib/halsim/modules/NAME.so     the machine's plug-ins (not the tests' own)
#   lib/halsim/python/halsim/      the Python module (PYTHONPATH=PREFIX/lib/halsim/python)
#   share/halsim/examples/         the example scripts
#   share/halsim/opcua/            the OPC UA server's script and its node-opcua
#   share/doc/halsim/              README.md, and docs/ beside it as its links expect
#   share/man/man1/halsim.1        the reference as a man page (needs pandoc)
#
# halsim looks for plug-ins beside its real path (the link is followed), so
# the installed program runs the installed plug-ins wherever the prefix is.
set(HALSIM_INSTALL_DIR lib/halsim)

if(TARGET halsim)
  set_target_properties(halsim PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS halsim RUNTIME DESTINATION ${HALSIM_INSTALL_DIR}/bin)
  install(TARGETS halhost LIBRARY DESTINATION ${HALSIM_INSTALL_DIR}/lib)

  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
  file(CREATE_LINK ../${HALSIM_INSTALL_DIR}/bin/halsim ${CMAKE_BINARY_DIR}/install/halsim SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/install/halsim DESTINATION bin)
endif()

get_property(_modules GLOBAL PROPERTY HALSIM_MODULES)
foreach(_module ${_modules})
  get_target_property(_dir ${_module} LIBRARY_OUTPUT_DIRECTORY)
  if(_dir STREQUAL HALSIM_MODULE_DIR)
    install(TARGETS ${_module} LIBRARY DESTINATION ${HALSIM_INSTALL_DIR}/modules)
  endif()
endforeach()

# The module finds the plug-ins beside the host library it is linked to.
if(TARGET _halsim)
  set_target_properties(_halsim PROPERTIES INSTALL_RPATH "$ORIGIN/../../lib")
  install(TARGETS _halsim LIBRARY DESTINATION ${HALSIM_INSTALL_DIR}/python/halsim)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/halsim/ DESTINATION ${HALSIM_INSTALL_DIR}/python/halsim)
endif()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION share/halsim/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/halsim)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION share/doc/halsim/docs)

# The man page is made from docs/halsim.md, so the two cannot drift apart.
find_program(PANDOC pandoc)
if(PANDOC)
  set(HALSIM_MAN_PAGE ${CMAKE_BINARY_DIR}/man/halsim.1)
  add_custom_command(OUTPUT ${HALSIM_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${PANDOC} --standalone --to man --shift-heading-level-by=-1
            --metadata section=1 --metadata header=halsim --metadata footer=halsim
            --output ${HALSIM_MAN_PAGE} ${CMAKE_SOURCE_DIR}/docs/halsim.md
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/halsim.md
    COMMENT "Man page from docs/halsim.md")
  add_custom_target(halsim_man ALL DEPENDS ${HALSIM_MAN_PAGE})
  install(FILES ${HALSIM_MAN_PAGE} DESTINATION share/man/man1)
else()
  message(STATUS "No pandoc (Debian package pandoc): make install leaves out the man page")
  add_custom_target(halsim_man)
endif()

# What cmake --install copies from the build: make install builds this alone.
add_custom_target(halsim_installed)
foreach(_t halsim halsim_man _halsim)
  if(TARGET ${_t})
    add_dependencies(halsim_installed ${_t})
  endif()
endforeach()
