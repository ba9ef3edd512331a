#pragma once
// main() for widget tests: the program's own application object, so that exceptions escaping a
// handler are reported exactly as in the program; each test runs in a fresh temporary folder,
// which is the working directory (where config.json lives).

#include "app/dispatch.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#define QP_QTEST_MAIN(TestClass)             \
  int main(int argc, char** argv) {          \
    qputenv("QT_QPA_PLATFORM", "offscreen"); \
    app::PilotApplication app(argc, argv);   \
    QTemporaryDir work_dir;                  \
    QDir::setCurrent(work_dir.path());       \
    TestClass tc;                            \
    return QTest::qExec(&tc, argc, argv);    \
  }
