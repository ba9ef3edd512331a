# The Debian package: `make package` (cpack -G DEB in the build folder). Included from the top
# CMakeLists after the programs' install rules, so the package holds what `make install` does.

set(QP_PACKAGE_MAINTAINER "Quorvane Pilot developers <pilot@quorvane.app>" CACHE STRING
    "Maintainer field of the Debian package (Name <address>)")

# Manual pages carry the project's version and are installed gzipped, as Debian wants them.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(qp_man_pages)
# The checker's page is made from its own --help (the one text of its options, problem codes and
# exit statuses) by help2man; its date is the newest changelog entry's, so the same source gives
# the same page.
find_program(HELP2MAN_PROGRAM help2man REQUIRED)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/doc/changelog qp_changelog_dates REGEX "^ -- ")
list(GET qp_changelog_dates 0 qp_changelog_date)
string(REGEX REPLACE "^ -- [^>]*>  *" "" qp_changelog_date "${qp_changelog_date}")
execute_process(COMMAND date -d "${qp_changelog_date}" +%s OUTPUT_VARIABLE qp_man_epoch
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(qp_check_page ${PROJECT_BINARY_DIR}/man/quorvane-pilot-check.1)
add_custom_command(
  OUTPUT ${qp_check_page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${qp_man_epoch} ${HELP2MAN_PROGRAM} --no-info
          --section 1 --source "Quorvane Pilot ${PROJECT_VERSION}"
          --include ${PROJECT_SOURCE_DIR}/packaging/man/quorvane-pilot-check.h2m
          --output ${qp_check_page} $<TARGET_FILE:quorvane-pilot-check>
  DEPENDS quorvane-pilot-check ${PROJECT_SOURCE_DIR}/packaging/man/quorvane-pilot-check.h2m
  COMMENT "Making the manual page of quorvane-pilot-check from its --help")
foreach(program quorvane-pilot quorvane-pilot-check)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  if(NOT program STREQUAL "quorvane-pilot-check")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${program}.1.in ${page} @ONLY)
  endif()
  # -n leaves the name and time out of the header, so the same page gives the same bytes.
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND ${GZIP_PROGRAM} -9 -n -c ${page} > ${page}.gz
                     DEPENDS ${page}
                     COMMENT "Compressing ${program}.1")
  list(APPEND qp_man_pages ${page}.gz)
endforeach()

# The changelog is history written by hand; its newest entry must be the version being built.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/doc/changelog qp_changelog_top LIMIT_COUNT 1)
if(NOT qp_changelog_top MATCHES "^quorvane-pilot \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/doc/changelog does not start with an entry for version "
                      "${PROJECT_VERSION}; add one for it")
endif()
set(qp_changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${qp_changelog}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
                   COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/doc/changelog
                           > ${qp_changelog}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/doc/changelog
                   COMMENT "Compressing the changelog")
add_custom_target(qp_package_docs ALL DEPENDS ${qp_man_pages} ${qp_changelog})

install(FILES ${qp_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(qp_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvane-pilot)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/doc/copyright
              ${qp_changelog}
        DESTINATION ${qp_docdir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-pilot)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT ${QP_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QP_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QP_CRAWLER_INFO_URL})
# The first line is the synopsis; the rest, indented by CPack, the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "preview of web pages as Facebook link posts
Quorvane Pilot keeps a list of page addresses and shows, for the one selected,
the link card the social network would draw from the page's OpenGraph
metadata: the image at 640x334, the title, the description and the address.
A post can then be handed to the network's share dialog in the web browser.
.
The package also holds quorvane-pilot-check, which fetches pages the same way
from a terminal or a CI job and reports what degrades their link preview, as
text or JSON, and can draw the card to a PNG file.")
# Libraries the programs link come from dpkg-shlibdeps; plugins are loaded at run time, so
# they are named here: the WebP and TIFF readers, and the SVG reader for the window's icon.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-image-formats-plugins, libqt6svg6")
# The window and the card are set in Arial (Liberation Sans stands in for it); titles in other
# scripts and emoji fall back through fontconfig to the Noto fonts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-liberation2, fonts-noto-core, fonts-noto-cjk, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
