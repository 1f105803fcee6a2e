#include "app/AddressUrlDialog.h"
#include "app/CaretBlink.h"
#include "app/DialogMessageBox.h"
#include "app/DisplayProbe.h"
#include "app/HistoryDialog.h"
#include "app/JapaneseTexts.h"
#include "app/TextField.h"
#include "app/frmTolvane.h"
#include "browser/WebBrowser.h"
#include "monitor/UpdateState.h"
#include "support/Fakes.h"
#include "support/HttpServer.h"
#include "support/TestMain.h"
#include "support/WindowFakes.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

Q_DECLARE_METATYPE(std::optional<QString>)

// The main window offscreen, over fake platform services.
class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void timerRunsOnlyWithAllThreeTexts_data();
    void timerRunsOnlyWithAllThreeTexts();
    void typingTheLastFieldStartsTheMonitor_data();
    void typingTheLastFieldStartsTheMonitor();
    void startsCompactAtTheCreatedWidth();
    void compactHeightComesBack();
    void compactHeightFitsTheFrame();
    void fieldsFollowTheWidth();
    void tallOnceTheBrowserIsShown();
    void leavingAFieldSavesExactlyItsKey_data();
    void leavingAFieldSavesExactlyItsKey();
    void deactivatingAndClosingSaveTheFocusedField();
    void doubleClickStoresTheMarkerOnly();
    void failedSaveIsReportedAndTheProgramGoesOn();
    void unkeptCookiesAreReportedOnce();
    void messageBoxIsPlainWithOneOkButton();
    void missingEngineIsAFailedTickNotACrash();
    void forcedUpdateFromTheKeyboard();
    void forcedUpdateIsShownAtOnce_data();
    void forcedUpdateIsShownAtOnce();
    void fieldMenusOpenFromTheKeyboard_data();
    void fieldMenusOpenFromTheKeyboard();
    void updateEntryIsChosenByItsLetter();
    void addressUrlDialogAsksNow_data();
    void addressUrlDialogAsksNow();
    void historyRowsReadWhole_data();
    void historyRowsReadWhole();
    void namedForScreenReaders();
    void emptyFieldsShowWhatGoesWhere_data();
    void emptyFieldsShowWhatGoesWhere();
    void accessibleTreeHasNoHiddenOrUnnamedStops_data();
    void accessibleTreeHasNoHiddenOrUnnamedStops();
    void qtTextsAreJapanese();
    void displayIsReachedOnlyWhereAServerAnswers_data();
    void displayIsReachedOnlyWhereAServerAnswers();
    void caretDoesNotBlinkWithoutADisplay();
    void caretStopsBlinkingTenSecondsAfterInput();
    void caretStopsAgainAfterALaterKey();

private:
    struct Harness
    {
        FakeStore store;
        WindowFakes fakes;
        FakeLog& log = fakes.log;
        FakeClock& clock = fakes.clock;
        FakeSockets& sockets = fakes.sockets;
        FakeMessageBox& messageBox = fakes.messageBox;
        std::unique_ptr<frmTolvane> window;

        void create(const QString& enginePath = QStringLiteral(TOLVANE_ENGINE_PLUGIN))
        {
            window = std::make_unique<frmTolvane>(fakes.platform(store, enginePath));
        }
        void showActive()
        {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            window->activateWindow(); // no window manager activates it for us
            QVERIFY(QTest::qWaitForWindowActive(window.get()));
        }
        template <typename T> T* child(const char* name) const { return window->findChild<T*>(QLatin1String(name)); }
        TextField* field(const char* name) const { return child<TextField>(name); }
    };

    static int twips(int pixels) { return pixels * 15; }
    // Types any text, Japanese included, as key presses into the focused widget.
    static void type(QWidget* widget, const QString& text)
    {
        for (const QChar ch : text) {
            QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        }
    }
};

void TestWindow::timerRunsOnlyWithAllThreeTexts_data()
{
    QTest::addColumn<std::optional<QString>>("url");
    QTest::addColumn<std::optional<QString>>("title");
    QTest::addColumn<std::optional<QString>>("checkUrl");
    QTest::addColumn<bool>("running");
    const std::optional<QString> none;
    const std::optional<QString> text = QStringLiteral("x");
    QTest::newRow("nothing stored") << none << none << none << false;
    QTest::newRow("two of three") << text << text << none << false;
    QTest::newRow("one stored empty") << text << std::optional<QString>(QString()) << text << false;
    QTest::newRow("a single space counts") << text << std::optional<QString>(QStringLiteral(" ")) << text << true;
    QTest::newRow("all three") << text << text << text << true;
}

void TestWindow::timerRunsOnlyWithAllThreeTexts()
{
    QFETCH(std::optional<QString>, url);
    QFETCH(std::optional<QString>, title);
    QFETCH(std::optional<QString>, checkUrl);
    QFETCH(bool, running);
    Harness h;
    if (url)
        h.store.set(QStringLiteral("URL"), *url);
    if (title)
        h.store.set(QStringLiteral("CheckTitle"), *title);
    if (checkUrl)
        h.store.set(QStringLiteral("CheckURL"), *checkUrl);
    h.create();

    QCOMPARE(h.field("txtURL")->text(), url.value_or(QString()));
    QCOMPARE(h.field("txtCheckTitle")->text(), title.value_or(QString()));
    QCOMPARE(h.field("txtCheckURL")->text(), checkUrl.value_or(QString()));
    QCOMPARE(h.window->updateState(), qint32(StateIdle));
    auto* timer = h.child<QTimer>("tmrCheck");
    QCOMPARE(timer->isActive(), running);
    QCOMPARE(timer->interval(), 30000);

    // Filling the fields later starts it without a restart; nothing stops it once it runs.
    for (const char* name : {"txtURL", "txtCheckTitle", "txtCheckURL"})
        h.field(name)->setText(QStringLiteral("filled"));
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 30000);
    QVERIFY(h.store.writes.isEmpty());
    h.field("txtCheckTitle")->clear();
    QVERIFY(timer->isActive());
}

void TestWindow::typingTheLastFieldStartsTheMonitor_data()
{
    QTest::addColumn<QStringList>("typed"); // into txtURL, txtCheckTitle, txtCheckURL
    QTest::addColumn<bool>("running");
    QTest::newRow("all three") << QStringList{QStringLiteral("http://127.0.0.1/u"), QStringLiteral("更新完了"),
                                              QStringLiteral("http://127.0.0.1/c")}
                               << true;
    QTest::newRow("a single space counts")
        << QStringList{QStringLiteral("u"), QStringLiteral(" "), QStringLiteral("c")} << true;
    QTest::newRow("the title left empty") << QStringList{QStringLiteral("u"), QString(), QStringLiteral("c")} << false;
    QTest::newRow("only the first") << QStringList{QStringLiteral("u"), QString(), QString()} << false;
}

void TestWindow::typingTheLastFieldStartsTheMonitor()
{
    // A first start, filled in by the keyboard: the first tick follows one interval after the last field got
    // its text, and it takes the typed texts; the store is written only as each field is left.
    QFETCH(QStringList, typed);
    QFETCH(bool, running);
    Harness h;
    h.sockets.record = QList<Sockets::Address>{{203, 0, 113, 5}};
    h.create();
    h.showActive();
    auto* timer = h.child<QTimer>("tmrCheck");
    QVERIFY(!timer->isActive());
    const char* const names[] = {"txtURL", "txtCheckTitle", "txtCheckURL"};
    for (int i = 0; i < 3; ++i) {
        TextField* field = h.field(names[i]);
        field->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(field->hasFocus());
        type(field, typed[i]);
        // Still in the last field, nothing waits for the user to leave it.
        QCOMPARE(timer->isActive(), running && i == 2);
    }
    QCOMPARE(timer->isActive(), running);
    if (!running)
        return;
    QCOMPARE(timer->interval(), 30000);
    QVERIFY(timer->remainingTime() > 25000);
    h.window->tmrCheck_Timer(); // the tick the timer brings
    QCOMPARE(h.window->updateState(), qint32(StateUpdating));
    QCOMPARE(h.store.stored(QStringLiteral("IPAddress")), std::optional<QString>(QStringLiteral("203.0.113.5")));
    QVERIFY(h.child<WebBrowser>("WB")->isBrowserVisible());
}

void TestWindow::startsCompactAtTheCreatedWidth()
{
    Harness h;
    h.create();
    QCOMPARE(h.window->windowTitle(), QStringLiteral("Tolvane クイックアップデート"));
    const QList<QSize> sizes = h.window->windowIcon().availableSizes();
    QVERIFY2(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32)) && sizes.contains(QSize(48, 48)),
             "the clock icon did not load");
    h.showActive();
    QCOMPARE(twips(h.window->width()), 6090);
    QCOMPARE(twips(h.window->frameGeometry().height()), 900);
    QCOMPARE(twips(h.field("txtURL")->width()), 6090);
    QCOMPARE(twips(h.field("txtCheckURL")->width()), 4530);
    QCOMPARE(twips(h.field("txtCheckTitle")->width()), 1575);
    QCOMPARE(h.field("txtCheckURL")->geometry(), QRect(104, 16, 302, 18));
    QVERIFY(!h.child<WebBrowser>("WB")->isBrowserVisible());
    QCOMPARE(QApplication::focusWidget(), h.field("txtURL"));
}

void TestWindow::compactHeightComesBack()
{
    Harness h;
    h.create();
    h.showActive();
    h.window->resize(h.window->width(), 300);
    QTRY_COMPARE(twips(h.window->frameGeometry().height()), 900);
    h.window->resize(h.window->width(), 10);
    QTRY_COMPARE(twips(h.window->frameGeometry().height()), 900);
}

void TestWindow::compactHeightFitsTheFrame()
{
    // However late the window system tells the frame (on Wayland no move follows the decoration), the
    // compact window ends at the second row of fields, or at 900 twips outside where the frame is thin.
    Harness h;
    h.create();
    h.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    const auto expected = [&h] {
        const int frame = h.window->frameGeometry().height() - h.window->height();
        return std::max(900 / 15 - frame, 510 / 15);
    };
    QTRY_COMPARE(h.window->height(), expected());
    QTest::qWait(300);
    QCOMPARE(h.window->height(), expected());
    QVERIFY(h.field("txtCheckURL")->geometry().bottom() < h.window->height());
}

void TestWindow::fieldsFollowTheWidth()
{
    Harness h;
    h.create();
    h.showActive();
    h.window->resize(700, h.window->height());
    QTRY_COMPARE(h.field("txtURL")->width(), 700);
    QCOMPARE(h.field("txtCheckURL")->width(), 700 - 104);
    QCOMPARE(h.field("txtCheckTitle")->width(), 105);
    // Narrower than the second field's left edge: no negative width.
    h.window->resize(50, h.window->height());
    QTRY_COMPARE(h.field("txtURL")->width(), 50);
    QCOMPARE(h.field("txtCheckURL")->width(), 0);
}

void TestWindow::tallOnceTheBrowserIsShown()
{
    Harness h;
    h.store.set(QStringLiteral("URL"), QStringLiteral("about:blank"));
    h.create();
    h.showActive();
    auto* browser = h.child<WebBrowser>("WB");
    // An update shows the browser and makes the window 4200 twips high; the browser fills what lies
    // below the fields.
    h.window->tmrCheck_Timer();
    QVERIFY(browser->isBrowserVisible());
    QTRY_COMPARE(twips(h.window->frameGeometry().height()), 4200);
    QCOMPARE(browser->geometry(), QRect(0, 36, 406, h.window->height() - 36));
    h.window->resize(600, 500);
    QTRY_COMPARE(browser->geometry(), QRect(0, 36, 600, 500 - 36));
    QCOMPARE(h.field("txtURL")->width(), 600);
}

void TestWindow::leavingAFieldSavesExactlyItsKey_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("key");
    QTest::newRow("txtURL") << QStringLiteral("txtURL") << QStringLiteral("URL");
    QTest::newRow("txtCheckTitle") << QStringLiteral("txtCheckTitle") << QStringLiteral("CheckTitle");
    QTest::newRow("txtCheckURL") << QStringLiteral("txtCheckURL") << QStringLiteral("CheckURL");
}

void TestWindow::leavingAFieldSavesExactlyItsKey()
{
    QFETCH(QString, field);
    QFETCH(QString, key);
    using Write = QPair<QString, QString>;
    Harness h;
    h.create();
    h.showActive();
    TextField* edit = h.field(field.toLatin1().constData());
    const auto enter = [&] {
        edit->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(edit->hasFocus());
        h.store.writes.clear(); // what the field left behind wrote
    };
    enter();
    type(edit, QStringLiteral(" 更新 x "));
    QTest::keyClick(edit, Qt::Key_Tab);
    QTRY_VERIFY(!edit->hasFocus());
    QCOMPARE(h.store.writes, QList<Write>{Write(key, QStringLiteral(" 更新 x "))});

    // Leaving it again unchanged writes the same text again.
    enter();
    QTest::keyClick(edit, Qt::Key_Tab);
    QCOMPARE(h.store.writes, QList<Write>{Write(key, QStringLiteral(" 更新 x "))});
}

void TestWindow::deactivatingAndClosingSaveTheFocusedField()
{
    using Write = QPair<QString, QString>;
    Harness h;
    h.create();
    h.showActive();
    TextField* url = h.field("txtURL");
    QTest::keyClicks(url, QStringLiteral("https://a.example/"));

    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QCOMPARE(h.store.writes, QList<Write>{Write(QStringLiteral("URL"), QStringLiteral("https://a.example/"))});

    // Back and away again with nothing typed: nothing to lose, nothing written.
    h.showActive();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QCOMPARE(h.store.writes.size(), 1);

    h.showActive();
    h.store.writes.clear();
    QTest::keyClicks(url, QStringLiteral("x"));
    h.window->close();
    QCOMPARE(h.store.writes, QList<Write>{Write(QStringLiteral("URL"), QStringLiteral("https://a.example/x"))});
}

void TestWindow::doubleClickStoresTheMarkerOnly()
{
    Harness h;
    h.store.set(QStringLiteral("CheckTitle"), QStringLiteral("OK"));
    h.create();
    h.showActive();
    TextField* title = h.field("txtCheckTitle");
    title->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(title->hasFocus());
    h.store.writes.clear(); // txtURL, left for this field
    QTest::mouseDClick(title, Qt::LeftButton);
    using Write = QPair<QString, QString>;
    QCOMPARE(h.store.writes, QList<Write>{Write(QStringLiteral("IPAddress"), QStringLiteral("W"))});
    QCOMPARE(title->text(), QStringLiteral("OK"));
    QCOMPARE(h.window->updateState(), qint32(StateIdle));
}

void TestWindow::failedSaveIsReportedAndTheProgramGoesOn()
{
    Harness h;
    h.store.failingKey = QStringLiteral("URL");
    h.create();
    h.showActive();
    TextField* url = h.field("txtURL");
    QTest::keyClicks(url, QStringLiteral("https://user:hunter2@example.com/"));
    QTest::keyClick(url, Qt::Key_Tab);
    QCOMPARE(h.log.entries.size(), 1);
    QCOMPARE(h.log.entries.first().first, int(EventLog::Error));
    QVERIFY2(h.log.entries.first().second.contains(QStringLiteral("URL")), qPrintable(h.log.entries.first().second));
    QVERIFY(!h.log.entries.first().second.contains(QStringLiteral("hunter2")));
    QCOMPARE(url->text(), QStringLiteral("https://user:hunter2@example.com/"));

    // The next save that can be made is made.
    h.store.failingKey.clear();
    url->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(url->hasFocus());
    QTest::keyClick(url, Qt::Key_Tab);
    QCOMPARE(h.store.stored(QStringLiteral("URL")),
             std::optional<QString>(QStringLiteral("https://user:hunter2@example.com/")));
}

void TestWindow::unkeptCookiesAreReportedOnce()
{
    // A folder stands where the cookie jar should be: it can be neither read nor replaced.
    const QString jar = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Kelpmoor/Tolvane/cookies");
    QVERIFY(QDir().mkpath(jar + QStringLiteral("/kept")));
    struct Cleanup
    {
        QString folder;
        ~Cleanup() { QDir(folder).removeRecursively(); }
    } cleanup{jar};
    Harness h;
    h.store.set(QStringLiteral("URL"), QStringLiteral("about:blank"));
    h.create();
    h.showActive();
    h.window->tmrCheck_Timer();
    QVERIFY(h.child<WebBrowser>("WB")->engineLoaded());
    h.window->tmrCheck_Timer();
    const auto errors = [&h] {
        QStringList texts;
        for (const auto& [type, text] : std::as_const(h.log.entries)) {
            if (type == int(EventLog::Error))
                texts.append(text);
        }
        return texts;
    };
    QTRY_COMPARE(errors().size(), 1);
    QVERIFY2(errors().first().startsWith(QStringLiteral("クッキーファイルを読めません: ") + jar),
             qPrintable(errors().first()));
    h.window.reset(); // the end of the run tries once more, and says nothing more
    QCOMPARE(errors().size(), 1);
}

void TestWindow::messageBoxIsPlainWithOneOkButton()
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Critical;
    QMessageBox::StandardButtons buttons;
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start(20);
    DialogMessageBox().showMessage(QStringLiteral("Windows Socket初期化失敗"));
    QCOMPARE(title, QStringLiteral("Tolvane"));
    QCOMPARE(text, QStringLiteral("Windows Socket初期化失敗"));
    QCOMPARE(icon, QMessageBox::NoIcon);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void TestWindow::missingEngineIsAFailedTickNotACrash()
{
    Harness h;
    h.create(QStringLiteral("/nonexistent/libtolvane_webengine.so"));
    h.showActive();
    h.window->tmrCheck_Timer();
    QCOMPARE(h.log.entries.size(), 1);
    QCOMPARE(h.log.entries.first().first, int(EventLog::Error));
    QVERIFY2(h.log.entries.first().second.startsWith(QStringLiteral("tmrCheck_Timer_Error(30)=429:")),
             qPrintable(h.log.entries.first().second));
    QCOMPARE(h.window->updateState(), qint32(StateUpdating));
    QVERIFY(!h.store.stored(QStringLiteral("IPAddress")));
}

void TestWindow::forcedUpdateFromTheKeyboard()
{
    // What the double click does, from the keyboard: the shortcut anywhere in the window, and an entry in the
    // expected-title field's context menu.
    Harness h;
    h.create();
    h.showActive();
    QTest::keyClick(h.field("txtURL"), Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(h.store.stored(QStringLiteral("IPAddress")), std::optional<QString>(QStringLiteral("W")));
    h.store.set(QStringLiteral("IPAddress"), QStringLiteral("203.0.113.5"));

    QMenu* shown = nullptr;
    QTimer::singleShot(0, this, [&shown] {
        shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (shown == nullptr)
            return;
        for (QAction* action : shown->actions()) {
            if (action->objectName() == QLatin1String("forceUpdate"))
                action->trigger();
        }
        shown->close();
    });
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(5, 5),
                           h.field("txtCheckTitle")->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(h.field("txtCheckTitle"), &menu);
    QVERIFY(shown != nullptr);
    QCOMPARE(h.store.stored(QStringLiteral("IPAddress")), std::optional<QString>(QStringLiteral("W")));
    QCOMPARE(h.store.writes.size(), 2); // the marker twice, nothing else
}

void TestWindow::forcedUpdateIsShownAtOnce_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("double click") << "double click";
    QTest::newRow("Ctrl+Shift+U") << "shortcut";
}

void TestWindow::forcedUpdateIsShownAtOnce()
{
    // Until the next tick makes it, the update field says the update is coming, beside its text and never in
    // it; nothing is stored or logged for the sign.
    QFETCH(QString, how);
    Harness h;
    const QString url = QStringLiteral("about:blank#クイックアップデートのアドレス");
    h.store.set(QStringLiteral("URL"), url);
    h.store.set(QStringLiteral("IPAddress"), QStringLiteral("203.0.113.5"));
    h.create();
    h.showActive();
    TextField* field = h.field("txtURL");
    field->setCursorPosition(0);
    const QImage before = field->grab().toImage();
    if (how == QLatin1String("double click")) {
        h.field("txtCheckTitle")->setFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(h.field("txtCheckTitle")->hasFocus());
        h.store.writes.clear(); // txtURL, left for the title's field
        QTest::mouseDClick(h.field("txtCheckTitle"), Qt::LeftButton);
    } else {
        h.store.writes.clear();
        QTest::keyClick(field, Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier);
    }

    QCOMPARE(field->note(), QStringLiteral("次の確認で更新します"));
    auto* note = field->findChild<QLabel*>();
    QVERIFY(note != nullptr && note->isVisible());
    QVERIFY2(field->rect().contains(note->geometry()), qPrintable(QString::number(note->x())));
    QVERIFY(field->grab().toImage() != before);
    QCOMPARE(field->accessibleDescription(), QStringLiteral("次の確認で更新します"));
    QCOMPARE(field->text(), url);
    using Write = QPair<QString, QString>;
    QCOMPARE(h.store.writes, QList<Write>{Write(QStringLiteral("IPAddress"), QStringLiteral("W"))});
    QVERIFY(h.log.entries.isEmpty());

    // A tick whose lookup fails makes no update: the sign stays. The one that makes it takes it away.
    h.sockets.record = QList<Sockets::Address>(9000, {192, 168, 0, 10}); // more than the lookup walks
    h.window->tmrCheck_Timer();
    QCOMPARE(h.window->updateState(), qint32(StateIdle));
    QCOMPARE(h.log.entries.size(), 1);
    QCOMPARE(field->note(), QStringLiteral("次の確認で更新します"));
    h.sockets.record = QList<Sockets::Address>{{203, 0, 113, 5}};
    h.window->tmrCheck_Timer();
    QCOMPARE(h.window->updateState(), qint32(StateUpdating));
    QCOMPARE(field->note(), QString());
    QVERIFY(!note->isVisible());
    QCOMPARE(field->accessibleDescription(), QString());
    QCOMPARE(field->text(), url);
}

namespace {
// Opens a menu with what opens it, and gives what the menu showed to answer, which closes it unless it
// chose an entry: nothing is left open whatever the test finds.
bool withMenu(const std::function<void()>& open, const std::function<void(QMenu*)>& answer)
{
    bool shown = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || shown)
            return;
        shown = true;
        answer(menu);
        if (menu->isVisible())
            menu->close();
    });
    poll.start();
    open();
    return QTest::qWaitFor([&] { return shown && QApplication::activePopupWidget() == nullptr; }, 5000);
}

// The letter of a menu entry: the character after its single '&'.
QChar menuLetter(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (text[i + 1] != QLatin1Char('&'))
                return text[i + 1].toUpper();
            ++i;
        }
    }
    return QChar();
}
} // namespace

void TestWindow::fieldMenusOpenFromTheKeyboard_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    for (const char* field : {"txtURL", "txtCheckTitle", "txtCheckURL"}) {
        QTest::addRow("%s, menu key", field) << QString::fromLatin1(field) << int(Qt::Key_Menu) << int(Qt::NoModifier);
        QTest::addRow("%s, Shift+F10", field)
            << QString::fromLatin1(field) << int(Qt::Key_F10) << int(Qt::ShiftModifier);
    }
}

void TestWindow::fieldMenusOpenFromTheKeyboard()
{
    // Each field's menu opens from the keyboard, at the field, and each of its entries has a letter of its own,
    // so that the letter chooses it. The update URL field's menu leaves A and H to entries of its own.
    QFETCH(QString, field);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    useJapaneseTexts(*QCoreApplication::instance());
    Harness h;
    h.create();
    h.showActive();
    TextField* edit = h.field(field.toLatin1().constData());
    edit->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(edit->hasFocus());
    QStringList texts;
    QPoint place;
    const bool shown =
        withMenu([&] { QTest::keyClick(h.window->windowHandle(), Qt::Key(key), Qt::KeyboardModifiers(modifiers)); },
                 [&](QMenu* menu) {
                     place = menu->pos();
                     for (const QAction* action : menu->actions()) {
                         if (!action->isSeparator())
                             texts.append(action->text());
                     }
                 });
    QVERIFY(shown);
    QVERIFY2(QRect(edit->mapToGlobal(QPoint(0, 0)), edit->size()).adjusted(0, 0, 0, 4).contains(place),
             qPrintable(QStringLiteral("menu at %1,%2, field at %3,%4")
                            .arg(place.x())
                            .arg(place.y())
                            .arg(edit->mapToGlobal(QPoint(0, 0)).x())
                            .arg(edit->mapToGlobal(QPoint(0, 0)).y())));
    QVERIFY(texts.size() >= 5);
    QHash<QChar, QString> letters;
    for (const QString& text : std::as_const(texts)) {
        const QChar letter = menuLetter(text);
        QVERIFY2(!letter.isNull(), qPrintable(QStringLiteral("no letter: ") + text));
        QVERIFY2(!letters.contains(letter), qPrintable(text + QStringLiteral(" and ") + letters.value(letter)));
        letters.insert(letter, text);
    }
    QCOMPARE(letters.contains(QLatin1Char('N')), field == QLatin1String("txtCheckTitle"));
}

void TestWindow::updateEntryIsChosenByItsLetter()
{
    useJapaneseTexts(*QCoreApplication::instance());
    Harness h;
    h.store.set(QStringLiteral("CheckTitle"), QStringLiteral("OK"));
    h.create();
    h.showActive();
    TextField* title = h.field("txtCheckTitle");
    title->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(title->hasFocus());
    h.store.writes.clear();
    QVERIFY(withMenu([&] { QTest::keyClick(h.window->windowHandle(), Qt::Key_F10, Qt::ShiftModifier); },
                     [](QMenu* menu) { QTest::keyClick(menu, Qt::Key_N); }));
    using Write = QPair<QString, QString>;
    QCOMPARE(h.store.writes, QList<Write>{Write(QStringLiteral("IPAddress"), QStringLiteral("W"))});
    QCOMPARE(title->text(), QStringLiteral("OK")); // the letter chose the entry and typed nothing
}

void TestWindow::addressUrlDialogAsksNow_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("withUrl");
    QTest::addColumn<QString>("shown");
    QTest::newRow("public address") << 200 << QByteArray("Current IP Address: 203.0.113.7\n") << true
                                    << QStringLiteral("外部から見たアドレス: 203.0.113.7");
    QTest::newRow("private address") << 200 << QByteArray("{\"ip\": \"192.168.1.20\"}") << true
                                     << QStringLiteral(
                                            "アドレスが得られません: プライベートアドレスです: 192.168.1.20");
    QTest::newRow("server error") << 500 << QByteArray("203.0.113.7") << true
                                  << QStringLiteral("アドレスが得られません: HTTPステータス 500");
    QTest::newRow("no URL") << 200 << QByteArray() << false
                            << QStringLiteral("URLが空欄です。このマシン自身のアドレスを登録します。");
}

void TestWindow::addressUrlDialogAsksNow()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, withUrl);
    QFETCH(QString, shown);
    HttpServer server;
    HttpServer::Response answer;
    answer.status = status;
    answer.body = body;
    answer.contentType = "text/plain";
    server.route("/ip", answer);
    QVERIFY(server.listen());
    const QString url = withUrl ? server.url(QStringLiteral("/ip")) : QString();

    // From the update URL's context menu.
    Harness h;
    h.create();
    h.showActive();
    QTimer::singleShot(0, this, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr)
            return;
        for (QAction* action : menu->actions()) {
            if (action->objectName() == QLatin1String("addressUrl"))
                action->trigger();
        }
        menu->close();
    });
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(5, 5), h.field("txtURL")->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(h.field("txtURL"), &menu);
    QPointer<AddressUrlDialog> dialog = h.window->findChild<AddressUrlDialog*>(QStringLiteral("AddressUrlDialog"));
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 5000);
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("txtAddressURL"));
    QVERIFY(field);
    QCOMPARE(field->text(), QString());
    field->setText(url);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cmdAskNow")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialog->findChild<QLabel*>(QStringLiteral("lblAnswer"))->text(), shown, 5000);
    QCOMPARE(server.requests.size(), withUrl ? 1 : 0);
    QVERIFY(h.store.stored(QStringLiteral("AddressURL")) == std::nullopt);

    // Kept when the dialog is accepted, as the fields' texts are.
    dialog->accept();
    QCOMPARE(h.store.stored(QStringLiteral("AddressURL")), std::optional<QString>(url));
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 5000);
}

void TestWindow::historyRowsReadWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("one line") << QStringLiteral("確認しました。");
    QTest::newRow("a long Japanese sentence") << QStringLiteral(
        "確認できないので、もう一度更新しました (再試行 3 回目)。 IP=203.0.113.5 確認がなければ次の更新: "
        "2026/12/19 10:15:00。チェックページのタイトルは「メンテナンス中のお知らせ」でした。");
    QTest::newRow("a long error entry") << QStringLiteral(
        "Tolvane クイックアップデートのページから応答がありません。 理由=net::ERR_CONNECTION_REFUSED "
        "tmrCheck_Timer_Error(10)=10060:Connection timed out");
}

void TestWindow::historyRowsReadWhole()
{
    // However long an event's text, its row shows all of it, at the dialog's width and once it is narrower,
    // in as many lines as a label of the column's width needs for it: nothing is cut off or left to a tooltip.
    QFETCH(QString, text);
    HistoryDialog dialog;
    const QDateTime time(QDate(2026, 12, 19), QTime(9, 45, 0));
    // Newest first: the text under test comes in the top row.
    const QList<History::Event> events{{time.addSecs(-60), History::Kind::Update, QStringLiteral("更新しました。")},
                                       {time, History::Kind::Retry, text}};
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support raise()");
    dialog.show(events, UpdateMonitor::Status{});
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* list = dialog.findChild<QTreeWidget*>(QStringLiteral("events"));
    for (const int width : {640, 420}) {
        dialog.resize(width, dialog.height());
        QTRY_COMPARE(dialog.width(), width);
        QTreeWidgetItem* row = list->topLevelItem(0);
        QCOMPARE(row->text(2), text);
        const QRect shown = list->visualItemRect(row);
        const int columnWidth = list->columnWidth(2);
        QVERIFY2(list->columnViewportPosition(2) + columnWidth <= list->viewport()->width(),
                 qPrintable(QString::number(columnWidth)));
        QLabel label(text);
        label.setFont(list->font());
        label.setWordWrap(true);
        // The cell's own margins take a few pixels of the column.
        const int needed =
            label.heightForWidth(columnWidth - 2 * list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) - 2);
        // ... and no more than that: a row measured at another width would be too tall or too short.
        QVERIFY2(shown.height() >= needed && shown.height() < needed + label.fontMetrics().height(),
                 qPrintable(QStringLiteral("row %1 high, text %2 at %3").arg(shown.height()).arg(needed).arg(width)));
        // A screen reader reads it whole too.
        QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list);
        QVERIFY(table != nullptr && table->tableInterface() != nullptr);
        QAccessibleInterface* cell = table->tableInterface()->cellAt(0, 2);
        QVERIFY(cell != nullptr);
        QCOMPARE(cell->text(QAccessible::Name), text);
    }
}

void TestWindow::namedForScreenReaders()
{
    Harness h;
    h.create();
    QCOMPARE(h.field("txtURL")->accessibleName(), QStringLiteral("クイックアップデートのURL"));
    QCOMPARE(h.field("txtCheckTitle")->accessibleName(), QStringLiteral("チェックページのタイトル"));
    QCOMPARE(h.field("txtCheckURL")->accessibleName(), QStringLiteral("チェックページのURL"));
    QCOMPARE(h.child<WebBrowser>("WB")->accessibleName(), QStringLiteral("クイックアップデートのページ"));
}

void TestWindow::emptyFieldsShowWhatGoesWhere_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("hint");
    QTest::newRow("txtURL") << QStringLiteral("txtURL") << QStringLiteral("クイックアップデートのURL");
    QTest::newRow("txtCheckTitle") << QStringLiteral("txtCheckTitle") << QStringLiteral("期待するタイトル");
    QTest::newRow("txtCheckURL") << QStringLiteral("txtCheckURL") << QStringLiteral("チェックページのURL");
}

void TestWindow::emptyFieldsShowWhatGoesWhere()
{
    QFETCH(QString, field);
    QFETCH(QString, hint);
    Harness h;
    h.store.set(QStringLiteral("CheckTitle"), QStringLiteral("更新完了"));
    h.create();
    TextField* edit = h.field(field.toLatin1().constData());
    QCOMPARE(edit->placeholderText(), hint);
    // The hint is no text: nothing of it is stored, taken for a setting or counted as a filled field.
    QCOMPARE(edit->text(), field == QLatin1String("txtCheckTitle") ? QStringLiteral("更新完了") : QString());
    QVERIFY(!h.child<QTimer>("tmrCheck")->isActive());
    edit->setFocus(Qt::TabFocusReason);
    QTest::keyClick(edit, Qt::Key_Tab);
    QVERIFY(!h.store.stored(QStringLiteral("URL")).value_or(QString()).contains(QStringLiteral("クイック")));
    QVERIFY(!h.store.stored(QStringLiteral("CheckURL")).value_or(QString()).contains(QStringLiteral("チェック")));

    // Empty, at the created width, the hint is whole: drawn as in a field wide enough for any hint, with no
    // "…" in place of its end.
    edit->clear();
    h.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    h.window->setFocus(); // no caret in the picture
    const QImage drawn = edit->grab().toImage();
    const QSize size = edit->size();
    edit->resize(size.width() + 400, size.height());
    const QImage wide = edit->grab().toImage();
    edit->resize(size);
    const QRect inside(0, 0, drawn.width() - 3 * int(drawn.devicePixelRatio()), drawn.height()); // not the border
    QVERIFY2(drawn.copy(inside) == wide.copy(inside), qPrintable(hint));
}

namespace {
// Every accessible object under the window, with the path of roles that leads to it.
void walk(QAccessibleInterface* node, const QString& path, QList<QPair<QString, QAccessibleInterface*>>& found)
{
    if (node == nullptr)
        return;
    found.append({path, node});
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (child != nullptr)
            walk(child, path + QLatin1Char('/') + QString::number(child->role(), 16), found);
    }
}
} // namespace

void TestWindow::accessibleTreeHasNoHiddenOrUnnamedStops_data()
{
    QTest::addColumn<bool>("tall");
    QTest::newRow("compact") << false;
    QTest::newRow("tall, the page shown") << true;
}

void TestWindow::accessibleTreeHasNoHiddenOrUnnamedStops()
{
    // What a screen reader's user can reach with the keyboard has a name, and nothing hidden can be reached;
    // every name writes URL the same way.
    QFETCH(bool, tall);
    Harness h;
    h.store.set(QStringLiteral("URL"), QStringLiteral("about:blank"));
    h.create();
    h.showActive();
    if (tall) {
        h.window->tmrCheck_Timer();
        QVERIFY(h.child<WebBrowser>("WB")->isBrowserVisible());
    }
    QList<QPair<QString, QAccessibleInterface*>> found;
    walk(QAccessible::queryAccessibleInterface(h.window.get()), QStringLiteral("window"), found);
    QStringList names;
    int focusable = 0;
    for (const auto& [path, node] : std::as_const(found)) {
        const QString name = node->text(QAccessible::Name);
        const QObject* object = node->object();
        const QString what = path + QLatin1Char(' ') + (object ? object->objectName() : QString()) +
                             QStringLiteral(" \"") + name + QLatin1Char('"');
        QVERIFY2(!name.contains(QStringLiteral("ＵＲＬ")), qPrintable(what));
        if (!node->state().focusable)
            continue;
        ++focusable;
        QVERIFY2(!name.isEmpty(), qPrintable(QStringLiteral("unnamed: ") + what));
        QVERIFY2(!node->state().invisible, qPrintable(QStringLiteral("hidden: ") + what));
        names.append(name);
    }
    QVERIFY(focusable >= 3); // the walk reached the fields
    QVERIFY2(names.contains(QStringLiteral("チェックページのURL")), qPrintable(names.join(QLatin1Char(','))));
    // The page's place is one of the stops once it is shown, under its own name.
    QCOMPARE(names.contains(QStringLiteral("ページ")), tall);
}

void TestWindow::qtTextsAreJapanese()
{
    // Qt's own texts follow the program's language, not the user's locale (the test runs in C.UTF-8).
    useJapaneseTexts(*QCoreApplication::instance());
    QLineEdit field;
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator())
            texts.append(action->text());
    }
    QVERIFY(!texts.isEmpty());
    for (const QString& text : std::as_const(texts)) {
        const bool latinOnly = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
        QVERIFY2(!latinOnly, qPrintable(text));
    }
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("キャンセル"));
}

void TestWindow::displayIsReachedOnlyWhereAServerAnswers_data()
{
    // %1 stands for a folder of the test's own, %2 for a display number whose TCP port has a listener, %3
    // for one whose port has none.
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<bool>("reachable");
    QTest::newRow("neither set") << QString() << QString() << false;
    QTest::newRow("Wayland socket by its path") << QString() << QStringLiteral("%1/listening") << true;
    QTest::newRow("Wayland socket in the runtime folder") << QString() << QStringLiteral("listening") << true;
    QTest::newRow("a compositor's socket left behind") << QString() << QStringLiteral("%1/left") << false;
    QTest::newRow("no such socket") << QString() << QStringLiteral("wayland-absent") << false;
    QTest::newRow("X over TCP, answering") << QStringLiteral("127.0.0.1:%2") << QString() << true;
    QTest::newRow("X over TCP, screen given") << QStringLiteral("127.0.0.1:%2.0") << QString() << true;
    QTest::newRow("X over TCP, nobody there") << QStringLiteral("127.0.0.1:%3") << QString() << false;
    QTest::newRow("X on a local number nobody has") << QStringLiteral(":%3") << QString() << false;
    QTest::newRow("no display number") << QStringLiteral("nonsense") << QString() << false;
    QTest::newRow("a dead X, an answering Wayland") << QStringLiteral(":%3") << QStringLiteral("%1/listening") << true;
}

void TestWindow::displayIsReachedOnlyWhereAServerAnswers()
{
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QFETCH(bool, reachable);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QLocalServer compositor;
    QVERIFY(compositor.listen(folder.filePath(QStringLiteral("listening"))));
    {
        // A compositor that crashed leaves its socket file, bound and no longer listened on.
        const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("left")));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(QString::fromLocal8Bit(path)));
    }
    QTcpServer xServer;
    QVERIFY(xServer.listen(QHostAddress::LocalHost));
    QVERIFY(xServer.serverPort() > 6000);
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const int closedNumber = closed.serverPort() - 6000;
    closed.close();
    const auto fill = [&](const QString& text) {
        return QString(text)
            .replace(QStringLiteral("%1"), folder.path())
            .replace(QStringLiteral("%2"), QString::number(xServer.serverPort() - 6000))
            .replace(QStringLiteral("%3"), QString::number(closedNumber))
            .toLocal8Bit();
    };
    const QByteArray savedDisplay = qgetenv("DISPLAY");
    const QByteArray savedWayland = qgetenv("WAYLAND_DISPLAY");
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const auto set = [](const char* name, const QByteArray& value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("DISPLAY", fill(display));
    set("WAYLAND_DISPLAY", fill(wayland));
    set("XDG_RUNTIME_DIR", folder.path().toLocal8Bit());
    const bool found = displayReachable();
    set("DISPLAY", savedDisplay);
    set("WAYLAND_DISPLAY", savedWayland);
    set("XDG_RUNTIME_DIR", savedRuntime);
    QCOMPARE(found, reachable);
}

namespace {
// Counts the timer events a widget gets: the caret's blinking is one every half second.
struct TimerCount : QObject
{
    int count = 0;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Timer)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};
} // namespace

void TestWindow::caretDoesNotBlinkWithoutADisplay()
{
    Harness h;
    h.create();
    h.showActive();
    TextField* field = h.field("txtURL");
    QCOMPARE(QApplication::focusWidget(), field);
    TimerCount timers;
    field->installEventFilter(&timers);
    for (QObject* part : field->findChildren<QObject*>())
        part->installEventFilter(&timers); // the line control behind the field runs the blink timer
    QTest::qWait(1500);
    QVERIFY2(timers.count >= 2, "the caret should blink before"); // the measurement sees the blinking
    CaretBlink caret;
    timers.count = 0;
    QTest::qWait(1500);
    QCOMPARE(timers.count, 0);
    QTest::keyClick(field, Qt::Key_End); // input does not bring it back where nobody can see it
    QTest::qWait(1500);
    QCOMPARE(timers.count, 0);
}

void TestWindow::caretStopsBlinkingTenSecondsAfterInput()
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QSKIP("needs a display (run under Xvfb as tst_window_x11)");
    Harness h;
    h.create();
    h.showActive();
    CaretBlink caret;
    TextField* field = h.field("txtURL");
    TimerCount timers;
    field->installEventFilter(&timers);
    for (QObject* part : field->findChildren<QObject*>())
        part->installEventFilter(&timers);
    QTest::keyClick(field, Qt::Key_End);
    QTest::qWait(1500);
    QVERIFY2(timers.count >= 2, qPrintable(QString::number(timers.count)));
    QTest::qWait(9500); // ten seconds after the key press
    timers.count = 0;
    QTest::qWait(1500);
    QCOMPARE(timers.count, 0);
    QTest::keyClick(field, Qt::Key_Home); // input brings the blinking back
    QTest::qWait(1500);
    QVERIFY2(timers.count >= 2, qPrintable(QString::number(timers.count)));
}

void TestWindow::caretStopsAgainAfterALaterKey()
{
    // A key pressed once the start's ten seconds are over blinks the caret for ten seconds too, not for good.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QSKIP("needs a display (run under Xvfb as tst_window_x11)");
    Harness h;
    h.create();
    h.showActive();
    CaretBlink caret;
    TextField* field = h.field("txtURL");
    TimerCount timers;
    field->installEventFilter(&timers);
    for (QObject* part : field->findChildren<QObject*>())
        part->installEventFilter(&timers);
    QTest::qWait(10500);
    timers.count = 0;
    QTest::qWait(1500);
    QCOMPARE(timers.count, 0);
    for (int round = 0; round < 2; ++round) {
        QTest::keyClick(field, round == 0 ? Qt::Key_Home : Qt::Key_End);
        QTest::qWait(1500);
        QVERIFY2(timers.count >= 2, qPrintable(QString::number(timers.count)));
        QTest::qWait(9500); // ten seconds after the key press
        timers.count = 0;
        QTest::qWait(1500);
        QVERIFY2(timers.count == 0, qPrintable(QStringLiteral("round %1: %2 blinks").arg(round).arg(timers.count)));
    }
}

TOLVANE_TEST_MAIN(TestWindow)
#include "tst_window.moc"
