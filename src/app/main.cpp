#include "app/app.h"
#include "app/dispatch.h"

#include <QIcon>
#include <QWidget>

int main(int argc, char** argv) {
  // The program takes no arguments: the toolkit does not get to read any either.
  (void)argc;
  int toolkit_argc = 1;
  char* toolkit_argv[] = {argv[0], nullptr};
  PilotApplication toolkit(toolkit_argc, toolkit_argv);
  QApplication::setApplicationName(QStringLiteral("Quorvane Pilot"));
  QGuiApplication::setDesktopFileName(QStringLiteral("app.quorvane.Pilot"));

  QWidget root;
  App app(&root);
  root.show();
  return QApplication::exec();
}
