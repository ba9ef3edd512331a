#pragma once
// QtTest's counterpart of GoogleTest's SCOPED_TRACE, for a table of cases checked in one loop:
// when a check fails while a CaseTrace is alive, the case's name is printed under the failure.
// (A failed QCOMPARE or QVERIFY returns from the test function, so the trace ends right after.)
//
//   for (const Case& c : cases) {
//     const test_support::CaseTrace trace(c.name);
//     QCOMPARE(...);
//   }

#include <QString>
#include <QTest>

#include <utility>

namespace test_support {

class CaseTrace {
 public:
  explicit CaseTrace(QString name)
      : name_(std::move(name)), failed_before_(QTest::currentTestFailed()) {}
  ~CaseTrace() {
    if (!failed_before_ && QTest::currentTestFailed())
      qWarning("   in case: %s", qPrintable(name_));
  }
  CaseTrace(const CaseTrace&) = delete;
  CaseTrace& operator=(const CaseTrace&) = delete;

 private:
  QString name_;
  bool failed_before_;
};

}  // namespace test_support
