# The program's icon: an SVG and a PNG at each of these sizes in packaging/icons/. This list is
# the one home of the sizes: the resource file the window loads, the header main.cpp reads, the
# install rules and the packaging tests (through generated/icon-sizes) are all made from it.
set(QP_ICON_SIZES 16 32 48 64 128 256)

set(qp_icon_dir ${PROJECT_SOURCE_DIR}/packaging/icons)
set(qp_icon_files "    <file alias=\"app.svg\">${qp_icon_dir}/app.quorvane.Pilot.svg</file>\n")
foreach(size IN LISTS QP_ICON_SIZES)
  string(APPEND qp_icon_files
         "    <file alias=\"app-${size}.png\">${qp_icon_dir}/app.quorvane.Pilot-${size}.png</file>\n")
endforeach()
list(JOIN QP_ICON_SIZES ", " qp_icon_sizes_code)
list(JOIN QP_ICON_SIZES " " qp_icon_sizes_words)
# file(CONFIGURE) rewrites a file only when its text changes, so nothing rebuilds for nothing.
set(QP_ICONS_QRC ${PROJECT_BINARY_DIR}/generated/icons.qrc)
file(CONFIGURE OUTPUT ${QP_ICONS_QRC} @ONLY CONTENT
     "<RCC>\n  <qresource prefix=\"/icons\">\n${qp_icon_files}  </qresource>\n</RCC>\n")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/quorvane_icon_sizes.h @ONLY CONTENT
     "#pragma once\n// Made by packaging/icons.cmake: the sizes of the PNG icons in the resources.\n\
inline constexpr int ICON_SIZES[] = {${qp_icon_sizes_code}};\n")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/icon-sizes @ONLY CONTENT
     "${qp_icon_sizes_words}\n")
