#include "app/app.h"
#include "app/dispatch.h"
#include "quorvane_icon_sizes.h"

#include <QIcon>
#include <QWidget>

int main(int argc, char** argv) {
  // The program takes no arguments: the toolkit does not get to read any either.
  (void)argc;
  int toolkit_argc = 1;
  char* toolkit_argv[] = {argv[0], nullptr};
  app::PilotApplication toolkit(toolkit_argc, toolkit_argv);
  // The class name window managers group by; the .desktop entry's StartupWMClass matches it.
  QApplication::setApplicationName(QStringLiteral("quorvane-pilot"));
  QGuiApplication::setDesktopFileName(QStringLiteral("app.quorvane.Pilot"));
  QIcon icon(QStringLiteral(":/icons/app.svg"));
  for (int size : ICON_SIZES) {
    icon.addFile(QStringLiteral(":/icons/app-%1.png").arg(size), QSize(size, size));
  }
  QApplication::setWindowIcon(icon);

  QWidget root;
  app::App app(&root);
  root.show();
  return QApplication::exec();
}
