#include "app/app.h"
#include "app/link_list_box.h"
#include "support/qt_test_main.h"

#include <QLabel>
#include <QWidget>

class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void opens_with_title_size_and_ready_status() {
    QWidget root;
    App app(&root);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    QCOMPARE(root.windowTitle(), QStringLiteral("Quorvane Pilot 1.0"));
    QCOMPARE(root.size(), QSize(980, 750));
    QCOMPARE(app.status->text(), QStringLiteral("Ready."));
  }
};

QP_QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
