#pragma once

#include "core/ProgramIdentity.h"
#include "support/TestHome.h"

#include <QApplication>
#include <QTest>

// A test's main for widget tests: the program's identity and a home of the test's own. Like the program, it
// leaves OpenGL alone, so the web engine starts late and renders in software.
#define TOLVANE_TEST_MAIN(TestClass)                                                                                   \
    int main(int argc, char* argv[])                                                                                   \
    {                                                                                                                  \
        QTemporaryDir home;                                                                                            \
        useTestHome(home);                                                                                             \
        Identity::apply();                                                                                             \
        QApplication app(argc, argv);                                                                                  \
        TestClass test;                                                                                                \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
