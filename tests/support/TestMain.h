#pragma once

#include "settings/SettingsKeys.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

// Points the configuration, data, cache and runtime folders into home, so that no test touches the user's
// files or another test's.
void useTestHome(const QTemporaryDir& home);

// A test's main for widget tests: the program's identity and a home of the test's own. Like the program, it
// leaves OpenGL alone, so the web engine starts late and renders in software.
#define TOLVANE_TEST_MAIN(TestClass)                                                                                   \
    int main(int argc, char* argv[])                                                                                   \
    {                                                                                                                  \
        QTemporaryDir home;                                                                                            \
        useTestHome(home);                                                                                             \
        Settings::applyProgramIdentity();                                                                              \
        QApplication app(argc, argv);                                                                                  \
        TestClass test;                                                                                                \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
