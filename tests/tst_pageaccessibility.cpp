/*
 * Qt Test cases that drive a WebBrowser widget and check what QAccessible hands to an assistive
 * client for the page in it. The first four tests share one window, one browser and one local HTTP
 * server, set up in initTestCase; they load a small page, look nodes up by role and name, and read
 * off the server's recorded requests whether an action reached the page. The last test gives a
 * browser of its own a scripted host, which is told through a file and an environment variable
 * which packed AccessibleNode updates to send. Rows with an empty reason must be taken; the others
 * must cost the host its process. Tree changes and actions arrive asynchronously, so lookups after
 * them are mostly polled with the event loop running.
 */
#include "browser/AccessibleNode.h"
#include "browser/WebBrowser.h"
#include "browser/channel/HostSchema.h"
#include "support/HttpServer.h"
#include "support/SignalWaits.h"
#include "support/TestMain.h"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <functional>

#include <cerrno>
#include <csignal>
#include <sys/types.h>

namespace {

// The first node below (or at) node with the role and the name, in the page's order.
QAccessibleInterface* find(QAccessibleInterface* node, QAccessible::Role role, const QString& name)
{
    // Null is allowed so that callers can pass on the result of page() or child() unchecked; a
    // missing node then reads as "not found".
    if (node == nullptr)
        return nullptr;
    if (node->role() == role && node->text(QAccessible::Name) == name)
        return node;
    // Depth first, so a node's whole subtree is searched before its next sibling. With a heading
    // and its text both named 見出し, the role decides which of the two is returned.
    for (int i = 0; i < node->childCount(); ++i) {
        if (QAccessibleInterface* found = find(node->child(i), role, name))
            return found;
    }
    return nullptr;
}

// Every node below the page's place is its parent's child at its index, and its place lies within the page's.
QString brokenLink(QAccessibleInterface* node)
{
    // Recurses over the whole tree and returns the first fault it meets as text for the test's
    // message, with the parent's role as a number; an empty string means that every link held.
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        // Asks the same link in three ways: child by index, the child's parent, and the index of
        // the child. A client may walk the tree in either direction, so the answers must agree.
        if (child == nullptr || child->parent() != node || node->indexOfChild(child) != i)
            return QStringLiteral("child %1 of %2 \"%3\"").arg(i).arg(node->role()).arg(node->text(QAccessible::Name));
        QString below = brokenLink(child);
        if (!below.isEmpty())
            return below;
    }
    return {};
}

// Counts what QDir lists under Linux's /proc/self/fd. Listing the directory takes a descriptor
// itself, so the number is meant for comparison with another one taken the same way, not as an
// absolute count.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Gone and reaped: not even a zombie is left.
bool processGone(qint64 pid)
{
    // Signal 0 delivers nothing and just asks whether the process exists. A zombie still answers
    // with success, so ESRCH means that the parent has collected it too; any other error, such as
    // EPERM, does not count as gone. errno is read only after kill has failed, which the order of
    // the && ensures.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Fills in what a plain node needs, with a rectangle that has a real size, and leaves the other
// fields at their defaults. A row of the last test can then break one rule without tripping over
// another.
AccessibleNode node(quint32 id, QAccessible::Role role, const QString& name, const QList<quint32>& children = {})
{
    AccessibleNode made;
    made.id = id;
    made.role = role;
    made.name = name;
    made.rect = QRect(0, 0, 100, 20);
    made.children = children;
    return made;
}

// A page as the stand-in host tells of it: a heading with its text, and a link.
QList<AccessibleNode> smallPage()
{
    // The changes in the last test address this list by index, and here the index is the id less
    // one: nodes[1] is the heading with id 2, nodes[3] the link with id 4. Reordering the list
    // would make those rows break something other than what they name.
    AccessibleNode link = node(4, QAccessible::Link, QStringLiteral("リンク"));
    link.states = AccessibleNode::Focusable | AccessibleNode::Linked;
    link.actions = AccessibleNode::Press | AccessibleNode::Focus;
    return {node(1, QAccessible::WebDocument, QStringLiteral("代役"), {2, 4}),
            node(2, QAccessible::Heading, QStringLiteral("見出し"), {3}),
            node(3, QAccessible::StaticText, QStringLiteral("見出し")), link};
}

// The defaults describe a whole tree (reset) rooted at node 1. A focus of 0 stands for no node, as
// 0 is not accepted as a node's id; reset false makes the message a change to a tree sent before.
QByteArray treeMessage(const QList<AccessibleNode>& nodes, bool reset = true, quint32 root = 1, quint32 focus = 0)
{
    return AccessibleNode::Update{reset, root, focus, nodes}.pack();
}

// The small page with one change made to it.
QByteArray changed(const std::function<void(QList<AccessibleNode>&)>& change)
{
    // Starts from a new copy at each call, so no row sees the change another row made.
    QList<AccessibleNode> nodes = smallPage();
    change(nodes);
    return treeMessage(nodes);
}

} // namespace

// The page's accessibility tree as a screen reader in the window meets it: the page's nodes under the page's
// place with their roles and names, the focus followed into the page, a press, a focus and typing done to a node
// reaching the page, the resting page's tree read and woken; and a host that lies about its tree ended.
class TestPageAccessibility : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase once before the others, then the slots in the order of
    // declaration, and takes a slot ending in _data as the source of rows for the slot of the same
    // name.
    void initTestCase();
    void pageReadsAsItsNodes();
    void focusFollowsIntoThePage();
    void actionsReachThePage_data();
    void actionsReachThePage();
    void restingPageIsReadAndWokenByAnAction();
    void lyingTreeEndsTheHost_data();
    void lyingTreeEndsTheHost();

private:
    // Gives 0 when the variable is unset or is no number, which initTestCase turns into a failure
    // before any wait is built on it.
    static int boundMs() { return qEnvironmentVariableIntValue("TOLVANE_LOAD_TIMEOUT_MS"); }
    // Navigates and waits. False, with a warning that tells the count and the title, when the page
    // did not complete exactly once or ended under another title.
    bool load(const QString& path, const QString& title);
    // The interface of the widget named WBView inside the browser, asked for anew at each call.
    // QAccessible keeps ownership, so callers must not delete it.
    QAccessibleInterface* page() const
    {
        return QAccessible::queryAccessibleInterface(m_browser->findChild<QWidget*>(QStringLiteral("WBView")));
    }
    // The node once the host has sent it, or null after the wait.
    QAccessibleInterface* waitFor(QAccessible::Role role, const QString& name) const;

    // Declared before the window and so destroyed after it: the browser is gone before the server
    // it loads from.
    HttpServer m_server;
    // Owns the two widgets below as their QObject parent, which is why those are plain pointers
    // and must not be deleted separately.
    std::unique_ptr<QWidget> m_window;
    QLineEdit* m_before = nullptr;
    WebBrowser* m_browser = nullptr;
    // Holds the script file for the scripted host; the directory is removed along with the test
    // object.
    QTemporaryDir m_scripts;
};

void TestPageAccessibility::initTestCase()
{
    // Every load's wait is computed from this bound. Without it the waits would shrink to their
    // fixed extra and fail for reasons that have nothing to do with accessibility.
    QVERIFY2(boundMs() > 0, "TOLVANE_LOAD_TIMEOUT_MS is set by the test's environment");
    QVERIFY(m_server.listen());
    // Put into an oninput attribute that is delimited by double quotes, hence the single quotes in
    // the script. The value is percent-encoded because the typed text is Japanese and goes into a
    // request's URL.
    const QByteArray report = "fetch('/typed?v=' + encodeURIComponent(this.value))";
    // Each control reports its use by a request of its own, so a test can see from the server's
    // side that the page's own handlers ran, and not merely that the accessibility tree changed.
    m_server.route("/page", HttpServer::Response{
                                200,
                                "text/html; charset=utf-8",
                                "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>読み上げ</title></head>"
                                "<body><h1>更新の結果</h1><p>本文の段落です。</p>"
                                "<a href=\"/next\">次へ進む</a> "
                                "<input aria-label=\"名前の欄\" value=\"初め\" oninput=\"" +
                                    report +
                                    "\"> <button onclick=\"fetch('/pressed')\">送る</button> "
                                    "<input type=\"range\" aria-label=\"量\" min=\"0\" max=\"10\" value=\"3\" "
                                    "oninput=\"fetch('/ranged?v=' + this.value)\"></body></html>",
                                {},
                                false});
    // The target of the link on /page. Its button has a request of its own too, used by the test
    // of the resting page.
    m_server.route("/next", HttpServer::Response{200,
                                                 "text/html; charset=utf-8",
                                                 "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                                                 "<title>次のページ</title></head><body><p>次のページです。</p>"
                                                 "<button onclick=\"fetch('/again')\">もう一度</button></body></html>",
                                                 {},
                                                 false});
    // These four answer the pages' fetch calls. The tests look at the arrival of the request and
    // not at what comes back.
    m_server.route("/again", HttpServer::page("-"));
    m_server.route("/typed", HttpServer::page("-"));
    m_server.route("/pressed", HttpServer::page("-"));
    m_server.route("/ranged", HttpServer::page("-"));

    m_window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(m_window.get());
    m_before = new QLineEdit(m_window.get());
    m_browser = new WebBrowser(WebBrowser::defaultEnginePath(), m_window.get());
    m_browser->setMinimumSize(500, 240);
    layout->addWidget(m_before);
    layout->addWidget(m_browser);
    // With the explicit tab order below, this lets a Tab pressed in m_before lead into the
    // browser, which focusFollowsIntoThePage depends on.
    m_browser->setFocusPolicy(Qt::StrongFocus);
    QWidget::setTabOrder(m_before, m_browser);
    m_window->show();
    m_browser->setBrowserVisible(true);
    // The window must really be on screen before the tests ask for keyboard focus, visibility and
    // rectangles.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QVERIFY(m_scripts.isValid());
}

bool TestPageAccessibility::load(const QString& path, const QString& title)
{
    // Connected before the navigation starts, so that a quick completion cannot slip past the
    // count.
    QSignalSpy complete(m_browser, &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(path));
    // Completing is not enough by itself: a navigation whose host is lost completes as well, under
    // another title, as lyingTreeEndsTheHost shows. Hence the title is compared too.
    if (!completesExactly(complete, 1, boundMs() + 5000) || m_browser->LocationName() != title) {
        qWarning("%lld completions, title %s", qlonglong(complete.count()), qPrintable(m_browser->LocationName()));
        return false;
    }
    return true;
}

QAccessibleInterface* TestPageAccessibility::waitFor(QAccessible::Role role, const QString& name) const
{
    QAccessibleInterface* found = nullptr;
    // A completed document does not mean that its tree has arrived. The wait keeps the event loop
    // running, so the host's messages can come in between the tries, and page() is asked again at
    // each try. Null after 10 seconds.
    return QTest::qWaitFor([&] { return (found = find(page(), role, name)) != nullptr; }, 10000) ? found : nullptr;
}

void TestPageAccessibility::pageReadsAsItsNodes()
{
    QVERIFY(load(QStringLiteral("/page"), QStringLiteral("読み上げ")));
    // Waiting for one node is enough here: once the heading is there, the rest of the page is
    // looked up without waiting.
    QAccessibleInterface* heading = waitFor(QAccessible::Heading, QStringLiteral("更新の結果"));
    QVERIFY(heading != nullptr);
    // The page's document is the page's place's one child, named by its title.
    QCOMPARE(page()->childCount(), 1);
    QCOMPARE(page()->child(0)->role(), QAccessible::WebDocument);
    QCOMPARE(page()->child(0)->text(QAccessible::Name), QStringLiteral("読み上げ"));
    QVERIFY(find(page(), QAccessible::StaticText, QStringLiteral("本文の段落です。")) != nullptr);
    QAccessibleInterface* link = find(page(), QAccessible::Link, QStringLiteral("次へ進む"));
    QVERIFY(link != nullptr);
    QVERIFY(link->actionInterface() != nullptr);
    // Having an action interface says nothing of what it offers, so the press is looked for by its
    // name.
    QVERIFY(link->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    QAccessibleInterface* field = find(page(), QAccessible::EditableText, QStringLiteral("名前の欄"));
    QVERIFY(field != nullptr);
    QCOMPARE(field->text(QAccessible::Value), QStringLiteral("初め"));
    QVERIFY(field->textInterface() != nullptr);
    // An end of -1 asks for the text up to its end, so this has to be the same as the value read
    // above.
    QCOMPARE(field->textInterface()->text(0, -1), QStringLiteral("初め"));
    QVERIFY(field->editableTextInterface() != nullptr);
    QVERIFY(field->state().editable && field->state().focusable);
    QVERIFY(find(page(), QAccessible::Button, QStringLiteral("送る")) != nullptr);
    QAccessibleInterface* range = find(page(), QAccessible::Slider, QStringLiteral("量"));
    QVERIFY(range != nullptr && range->valueInterface() != nullptr);
    // 3 and 10 are the value and max attributes of the range input on /page; they come back as
    // numbers through the value interface and not as text.
    QCOMPARE(range->valueInterface()->currentValue().toDouble(), 3.0);
    QCOMPARE(range->valueInterface()->maximumValue().toDouble(), 10.0);
    // A whole tree: each node its parent's child, and where the page shows it.
    const QString broken = brokenLink(page());
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
    // Both rectangles are compared in the same coordinates, so a node whose place was not carried
    // over to where the page sits on the screen would fall outside.
    const QRect shown(page()->rect());
    QVERIFY2(shown.contains(heading->rect()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                             .arg(heading->rect().x())
                                                             .arg(heading->rect().y())
                                                             .arg(heading->rect().width())
                                                             .arg(heading->rect().height())));
    QVERIFY(heading->rect().width() > 0 && heading->rect().height() > 0);
}

void TestPageAccessibility::focusFollowsIntoThePage()
{
    QVERIFY(load(QStringLiteral("/page"), QStringLiteral("読み上げ")));
    QVERIFY(waitFor(QAccessible::Link, QStringLiteral("次へ進む")) != nullptr);
    // Gives the focused node as its role number, a space and its name, for instance "30 次へ進む" for
    // the link, so a failed comparison shows both at once. Empty unless the page names a focus
    // child and that child's own state says focused: the two must agree.
    const auto focused = [this] {
        QAccessibleInterface* focus = page()->focusChild();
        return focus != nullptr && focus->state().focused
                   ? QString::number(focus->role()) + QLatin1Char(' ') + focus->text(QAccessible::Name)
                   : QString();
    };
    // Outside the page, no node of it has the focus.
    m_before->setFocus(Qt::OtherFocusReason);
    QVERIFY(m_before->hasFocus());
    // Checked before any Tab, so the focus seen on the link afterwards must come from the key and
    // not from an earlier test.
    QVERIFY(!find(page(), QAccessible::Link, QStringLiteral("次へ進む"))->state().focused);
    // Tab goes into the page, to its link first, then to its field.
    QTest::keyClick(m_before, Qt::Key_Tab);
    QTRY_COMPARE_WITH_TIMEOUT(focused(), QString::number(QAccessible::Link) + QStringLiteral(" 次へ進む"), 5000);
    // The first Tab moved the keyboard out of m_before, so the second is sent to whichever widget
    // has the focus now.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTRY_COMPARE_WITH_TIMEOUT(focused(), QString::number(QAccessible::EditableText) + QStringLiteral(" 名前の欄"),
                              5000);
    // The focus has to leave the link as well as reach the field: two nodes claiming it would
    // leave a screen reader with no clear place.
    QVERIFY(find(page(), QAccessible::EditableText, QStringLiteral("名前の欄"))->state().focused);
    QVERIFY(!find(page(), QAccessible::Link, QStringLiteral("次へ進む"))->state().focused);
    // Leaving the page, its field keeps the page's focus but not the window's.
    m_before->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(!find(page(), QAccessible::EditableText, QStringLiteral("名前の欄"))->state().focused);
}

void TestPageAccessibility::actionsReachThePage_data()
{
    // Roles travel as int through the row data and are cast back to QAccessible::Role where they
    // are used.
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("action");     // press, focus, replace, insert, delete, value, range
    QTest::addColumn<QByteArray>("request"); // what the page asks its server once it has it; empty: nothing
    QTest::addColumn<QString>("title");      // the page's title after it
    QTest::newRow("button pressed") << int(QAccessible::Button) << "送る"
                                    << "press" << QByteArray("/pressed") << "読み上げ";
    // Focusing sends no request from this page, so this row rests on the focus checks that come
    // after the action.
    QTest::newRow("field focused") << int(QAccessible::EditableText) << "名前の欄"
                                   << "focus" << QByteArray() << "読み上げ";
    QTest::newRow("field's text replaced")
        << int(QAccessible::EditableText) << "名前の欄"
        << "replace" << QByteArray("/typed?v=") + QUrl::toPercentEncoding(QStringLiteral("新しい値")) << "読み上げ";
    // The field starts as 初め, so XY inserted at offset 1 lands between its two characters and
    // gives 初XYめ.
    QTest::newRow("text inserted into the field")
        << int(QAccessible::EditableText) << "名前の欄"
        << "insert" << QByteArray("/typed?v=") + QUrl::toPercentEncoding(QStringLiteral("初XYめ")) << "読み上げ";
    QTest::newRow("field emptied") << int(QAccessible::EditableText) << "名前の欄"
                                   << "delete" << QByteArray("/typed?v=") << "読み上げ";
    QTest::newRow("field's value set") << int(QAccessible::EditableText) << "名前の欄"
                                       << "value"
                                       << QByteArray("/typed?v=") + QUrl::toPercentEncoding(QStringLiteral("値"))
                                       << "読み上げ";
    QTest::newRow("range's value set") << int(QAccessible::Slider) << "量"
                                       << "range" << QByteArray("/ranged?v=7") << "読み上げ";
    // The one row that leaves the page: its title differs from the loaded one, and the test uses
    // that to choose what it expects.
    QTest::newRow("link pressed") << int(QAccessible::Link) << "次へ進む"
                                  << "press" << QByteArray("/next") << "次のページ";
}

void TestPageAccessibility::actionsReachThePage()
{
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, action);
    QFETCH(QByteArray, request);
    QFETCH(QString, title);
    // Loaded anew for each row, so the field holds 初め and the range stands at 3 whatever the row
    // before did.
    QVERIFY(load(QStringLiteral("/page"), QStringLiteral("読み上げ")));
    // Takes the keyboard out of the page first. Otherwise the later check that the page's widget
    // has the focus could pass without the action having done anything.
    m_before->setFocus(Qt::OtherFocusReason);
    QAccessibleInterface* target = waitFor(QAccessible::Role(role), name);
    QVERIFY(target != nullptr);
    // Cleared after the load and before the action, so a request found later was caused by the
    // action.
    m_server.requests.clear();
    // Created after the load, so it does not count that one: it should stay at 0 when the page
    // stays and reach 1 when the link is followed.
    QSignalSpy complete(m_browser, &WebBrowser::DocumentComplete);
    if (action == QLatin1String("press")) {
        target->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    } else if (action == QLatin1String("focus")) {
        target->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    } else if (action == QLatin1String("replace")) {
        // The range runs from 0 to the character count, here 2, so the whole old text is replaced.
        target->editableTextInterface()->replaceText(0, target->textInterface()->characterCount(),
                                                     QStringLiteral("新しい値"));
    } else if (action == QLatin1String("insert")) {
        target->editableTextInterface()->insertText(1, QStringLiteral("XY"));
    } else if (action == QLatin1String("delete")) {
        target->editableTextInterface()->deleteText(0, target->textInterface()->characterCount());
    } else if (action == QLatin1String("value")) {
        target->setText(QAccessible::Value, QStringLiteral("値"));
    } else {
        // Reached by the range row alone at present. A new action name in the data needs its own
        // branch above, or it ends here and uses a value interface that its node may not have.
        target->valueInterface()->setCurrentValue(7);
    }
    if (!request.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(!m_server.requestsFor(request).isEmpty(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), title, 5000);
    // A page left for another completes once.
    QTRY_COMPARE_WITH_TIMEOUT(complete.count(), title == QStringLiteral("読み上げ") ? 0 : 1, 5000);
    // What is done to the page gives it the keyboard, as a click would, and its focus goes to the node.
    QTRY_VERIFY_WITH_TIMEOUT(m_browser->findChild<QWidget*>(QStringLiteral("WBView"))->hasFocus(), 2000);
    // Asked just where the page stayed, as a followed link is gone along with its page.
    if (title == QStringLiteral("読み上げ")) {
        // The node is looked up again at each try instead of using target, since the tree may have
        // been updated since target was found.
        QTRY_VERIFY_WITH_TIMEOUT(find(page(), QAccessible::Role(role), name) != nullptr &&
                                     find(page(), QAccessible::Role(role), name)->state().focused,
                                 5000);
    }
    // The tree shows what the page now holds.
    if (action == QLatin1String("replace"))
        QTRY_COMPARE_WITH_TIMEOUT(find(page(), QAccessible::EditableText, name)->text(QAccessible::Value),
                                  QStringLiteral("新しい値"), 5000);
    if (action == QLatin1String("range"))
        QTRY_COMPARE_WITH_TIMEOUT(find(page(), QAccessible::Slider, name)->valueInterface()->currentValue().toDouble(),
                                  7.0, 5000);
}

void TestPageAccessibility::restingPageIsReadAndWokenByAnAction()
{
    QVERIFY(load(QStringLiteral("/page"), QStringLiteral("読み上げ")));
    QVERIFY(waitFor(QAccessible::Link, QStringLiteral("次へ進む")) != nullptr);
    // Once at rest the page has no host process, which hostProcessId() reports as 0. What is read
    // from here on comes from what the browser itself has kept.
    m_browser->rest();
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->hostProcessId(), 0, 10000);
    auto* still = m_browser->findChild<QLabel*>(QStringLiteral("WBStill"));
    QVERIFY(still->isVisible());
    // The resting page reads as it was, under its picture; the hidden live page holds nothing.
    QAccessibleInterface* picture = QAccessible::queryAccessibleInterface(still);
    QVERIFY(find(picture, QAccessible::Heading, QStringLiteral("更新の結果")) != nullptr);
    QAccessibleInterface* link = find(picture, QAccessible::Link, QStringLiteral("次へ進む"));
    QVERIFY(link != nullptr);
    // The link must not count as hidden although no live page stands behind it, or a screen reader
    // could pass over it.
    QVERIFY(!link->state().invisible);
    QCOMPARE(page()->childCount(), 0);
    // Pressed, its link wakes the page, and once the page is back the same link is followed.
    constexpr int kIdleMs = 3000; // two minutes without input, in use
    qputenv("TOLVANE_IDLE_REST_MS", QByteArray::number(kIdleMs));
    // The guard clears the variable on every way out, including the early return of a failed
    // QVERIFY, so the short idle time does not reach the tests after this one.
    const auto idleAsUsual = qScopeGuard([] { qunsetenv("TOLVANE_IDLE_REST_MS"); });
    // Cleared while the page is at rest: a request for /page seen later then proves that waking
    // loaded it again.
    m_server.requests.clear();
    QSignalSpy complete(m_browser, &WebBrowser::DocumentComplete);
    // No host is running at this moment, so the press has to be kept until the page is back. The
    // wait below allows for a new host, the reload and the link's request together.
    link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTRY_VERIFY_WITH_TIMEOUT(!m_server.requestsFor("/next").isEmpty(), boundMs() + 10000);
    QVERIFY(!m_server.requestsFor("/page").isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("次のページ"), 5000);
    // The page loaded again, and the link's page.
    QTRY_COMPARE_WITH_TIMEOUT(complete.count(), 2, 5000);

    // Woken by the user, it rests again once left alone, what a screen reader does counting as input; the tree
    // that rests under the picture is the page's as it was then.
    QAccessibleInterface* button = waitFor(QAccessible::Button, QStringLiteral("もう一度"));
    QVERIFY(button != nullptr);
    // Remembered to tell a host that kept running from one that ended and was replaced.
    const qint64 host = m_browser->hostProcessId();
    // Two waits of 2000 ms with a press between them, against an idle time of 3000 ms. Had the
    // press not counted as input, the host would have been due to end about 1000 ms into the
    // second wait; the comparison with the same process id after it rules that out.
    QTest::qWait(kIdleMs * 2 / 3);
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QElapsedTimer sinceAction;
    sinceAction.start();
    QTRY_VERIFY_WITH_TIMEOUT(!m_server.requestsFor("/again").isEmpty(), 5000);
    QTest::qWait(kIdleMs * 2 / 3);
    QCOMPARE(m_browser->hostProcessId(), host);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->hostProcessId(), 0, kIdleMs + 10000);
    // Resting must follow the idle time counted from the press, so a rest that came earlier than
    // 3000 ms after it fails here.
    QVERIFY2(sinceAction.elapsed() >= kIdleMs, qPrintable(QString::number(sinceAction.elapsed())));
    QVERIFY(still->isVisible());
    // The link belongs to the page that rested the first time. It must be gone from the picture's
    // tree, which now has to describe /next.
    QVERIFY(find(picture, QAccessible::Link, QStringLiteral("次へ進む")) == nullptr);
    QVERIFY(find(picture, QAccessible::StaticText, QStringLiteral("次のページです。")) != nullptr);
    // Its button pressed there wakes it again, and is pressed once the page is back.
    m_server.requests.clear();
    button = find(picture, QAccessible::Button, QStringLiteral("もう一度"));
    QVERIFY(button != nullptr);
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTRY_VERIFY_WITH_TIMEOUT(!m_server.requestsFor("/again").isEmpty(), boundMs() + 10000);
    // The requests were cleared before the press, so one request for /next is the reload of the
    // resting page itself. A second one would mean that the page was loaded twice for one action.
    QCOMPARE(m_server.requestsFor("/next").size(), 1);
    QTRY_VERIFY(m_browser->hostProcessId() > 0);
}

void TestPageAccessibility::lyingTreeEndsTheHost_data()
{
    // The messages one host sends, in their order: a single whole tree in most rows, a tree and
    // then a change in the others.
    QTest::addColumn<QByteArrayList>("trees");
    QTest::addColumn<QString>("reason"); // what the error entry says is wrong with it; empty: the tree is taken
    const auto one = [](const QByteArray& tree) { return QByteArrayList{tree}; };
    // Just the heading, id 2, still naming its child 3. A change carries the nodes that differ and
    // relies on the tree before it for the rest.
    QList<AccessibleNode> renamed = smallPage().mid(1, 1);
    renamed[0].name = QStringLiteral("新しい見出し");

    QTest::newRow("whole tree taken") << one(treeMessage(smallPage())) << QString();
    QTest::newRow("change after the whole tree taken")
        << QByteArrayList{treeMessage(smallPage()), treeMessage(renamed, false)} << QString();
    // As large as the host sends: every node it may, and every character.
    QList<AccessibleNode> largest = smallPage();
    // What the four nodes of the small page use up already; the fillers share what is left, so the
    // sum meets the bound exactly.
    qint64 characters = 0;
    for (const AccessibleNode& node : std::as_const(largest))
        characters += node.characters();
    const qint64 budget = HostSchema::kMostTreeCharacters - characters;
    const qint64 fillers = HostSchema::kMostNodes - largest.size();
    for (qint64 i = 0; i < fillers; ++i) {
        // Ids go on from the list's size, so the first filler is 5, and each one is entered as a
        // child of the root. A node that no parent names would be refused.
        const auto id = quint32(largest.size() + 1);
        largest[0].children.append(id);
        // The remainder is handed out one character at a time to the first fillers. With 10
        // characters for 4 fillers the lengths would be 3, 3, 2 and 2, which add up to 10 again.
        const qint64 length = budget / fillers + (i < budget % fillers ? 1 : 0);
        largest.append(node(id, QAccessible::StaticText, QString(length, QLatin1Char('x'))));
    }
    QTest::newRow("largest tree the host sends taken") << one(treeMessage(largest)) << QString();

    // The root and ids 2 to 5001: 5001 nodes, one above the bound of 5000.
    QList<AccessibleNode> many{node(1, QAccessible::WebDocument, QString())};
    for (quint32 id = 2; id <= quint32(HostSchema::kMostNodes) + 1; ++id) {
        many[0].children.append(id);
        many.append(node(id, QAccessible::StaticText, QStringLiteral("x")));
    }
    QTest::newRow("more nodes than the bound") << one(treeMessage(many)) << "項目が 5001 個あります (上限 5000)";
    // Ids 1 to 4990, with a root that names 2 to 4990: a valid tree that is ten nodes short of the
    // bound.
    QList<AccessibleNode> most = many.mid(0, HostSchema::kMostNodes - 10);
    most[0].children = many[0].children.mid(0, HostSchema::kMostNodes - 11);
    // Ids 4991 to 5001, eleven nodes, with the root put before them so that its list names them.
    // The message has 12 nodes and is small by itself; it is the tree after the change that comes
    // to 5001.
    QList<AccessibleNode> more = many.mid(HostSchema::kMostNodes - 10);
    more.prepend(many[0]);
    QTest::newRow("more nodes than the bound, by a change")
        << QByteArrayList{treeMessage(most), treeMessage(more, false)} << "木のノードが多すぎます";
    QList<AccessibleNode> deep;
    // A chain with one node per level, one level more than kDeepest allows. The last node would
    // name an id that does not exist, so its children are cleared, or the row could be refused for
    // a missing child.
    for (quint32 id = 1; id <= quint32(AccessibleNode::kDeepest) + 1; ++id)
        deep.append(node(id, QAccessible::Section, QString(), {id + 1}));
    deep.last().children.clear();
    QTest::newRow("deeper than the bound") << one(treeMessage(deep)) << "木が深すぎます";
    QList<AccessibleNode> wordy{node(1, QAccessible::WebDocument, QString())};
    // At two bytes a character, kLargestTree divided by twice the longest text is how many full
    // names fit. The loop adds nine nodes more than that, so the names alone go beyond the bound
    // although each keeps to its own limit.
    for (quint32 id = 2; id <= quint32(HostSchema::kLargestTree / (qint64(2) * HostSchema::kLongestNodeText)) + 10;
         ++id) {
        wordy[0].children.append(id);
        wordy.append(node(id, QAccessible::StaticText, QString(HostSchema::kLongestNodeText, QLatin1Char('x'))));
    }
    QTest::newRow("texts beyond the bound together")
        << one(treeMessage(wordy)) << QStringLiteral("%1 バイトは長すぎます").arg(treeMessage(wordy).size());

    // One character above the limit of 4096 for a single text.
    QTest::newRow("name beyond the bound") << one(changed([](QList<AccessibleNode>& nodes) {
        nodes[2].name = QString(HostSchema::kLongestNodeText + 1, QLatin1Char('x'));
    })) << "文字列が 4097 文字あります (上限 4096)";
    // 0x7777 is 30583 in decimal, the number the reason names.
    QTest::newRow("role Qt has not") << one(changed([](QList<AccessibleNode>& nodes) { nodes[1].role = 0x7777; }))
                                     << "役割 30583 は Qt にありません";
    QTest::newRow("state out of range") << one(changed([](QList<AccessibleNode>& nodes) {
        nodes[1].states = 1U << 30;
    })) << "値 1073741824 が範囲外です";
    // Added to the link's Press and Focus, which together make 3: 1048576 + 3 gives the 1048579 in
    // the reason.
    QTest::newRow("action out of range") << one(changed([](QList<AccessibleNode>& nodes) {
        nodes[3].actions |= 1U << 20;
    })) << "値 1048579 が範囲外です";
    // The link is focusable and linked but not editable, so offering to set its text contradicts
    // its own states.
    QTest::newRow("text set where nothing is editable")
        << one(changed([](QList<AccessibleNode>& nodes) { nodes[3].actions |= AccessibleNode::SetText; }))
        << "状態にない操作があります";
    // Made editable with a text of two characters, so the cursor at 3 is the thing that is wrong.
    QTest::newRow("cursor past the text") << one(changed([](QList<AccessibleNode>& nodes) {
        nodes[3].states |= AccessibleNode::Editable;
        nodes[3].text = QStringLiteral("ab");
        nodes[3].cursor = 3;
    })) << "カーソルか選択がテキストの外です";
    // NaN compares false with everything, so a plain check against minimum and maximum could let
    // it through. It is refused with a reason of its own, apart from the next row's.
    QTest::newRow("value not a number") << one(changed([](QList<AccessibleNode>& nodes) {
        nodes[3].ranged = true;
        nodes[3].maximum = 10;
        nodes[3].current = std::nan("");
    })) << "数値 nan が範囲外です";
    QTest::newRow("value outside its range") << one(changed([](QList<AccessibleNode>& nodes) {
        nodes[3].ranged = true;
        nodes[3].maximum = 10;
        nodes[3].current = 11;
    })) << "値が範囲の外です";
    QTest::newRow("place far outside the page")
        << one(changed([](QList<AccessibleNode>& nodes) { nodes[1].rect.moveLeft(2000000); }))
        << "座標 2000000 が範囲外です";
    QTest::newRow("negative size") << one(changed([](QList<AccessibleNode>& nodes) {
        nodes[1].rect = QRect(0, 0, -5, 10);
    })) << "大きさ -5x10 が範囲外です";
    // The root still names child 4, which this change leaves missing as well. The expected reason
    // is the number 0, so the ids have to be judged before the links.
    QTest::newRow("node numbered 0") << one(changed([](QList<AccessibleNode>& nodes) { nodes[3].id = 0; }))
                                     << "値 0 が範囲外です";
    QTest::newRow("child numbered 0") << one(changed([](QList<AccessibleNode>& nodes) { nodes[0].children.append(0); }))
                                      << "値 0 が範囲外です";
    QTest::newRow("one node twice") << one(changed([](QList<AccessibleNode>& nodes) { nodes.append(nodes[2]); }))
                                    << "同じノードが二度あります";
    // The ids in the small page are 1 to 4, so nothing answers to 9.
    QTest::newRow("child never sent") << one(changed([](QList<AccessibleNode>& nodes) { nodes[0].children.append(9); }))
                                      << "子のノードがありません";
    // Node 3 is the heading's child already, and the link now claims it too.
    QTest::newRow("node with two parents")
        << one(changed([](QList<AccessibleNode>& nodes) { nodes[3].children = {3}; }))
        << "ノードの親が二つあるか、輪になっています";
    // Nodes 2 and 3 name each other: 1 leads to 2, 2 to 3 and 3 back to 2. A walk that did not
    // keep track of the nodes it had met would not come to an end.
    QTest::newRow("cycle below the root") << one(changed([](QList<AccessibleNode>& nodes) { nodes[2].children = {2}; }))
                                          << "ノードの親が二つあるか、輪になっています";
    QTest::newRow("root among its children")
        << one(changed([](QList<AccessibleNode>& nodes) { nodes[3].children = {1}; }))
        << "ノードの親が二つあるか、輪になっています";
    // Node 7 is valid by itself, but no node names it as a child.
    QTest::newRow("node the root does not reach")
        << one(changed([](QList<AccessibleNode>& nodes) { nodes.append(node(7, QAccessible::Paragraph, QString())); }))
        << "どこにもつながらないノードがあります";
    QTest::newRow("focus outside the tree")
        << one(treeMessage(smallPage(), true, 1, 9)) << "フォーカスのノードが木にありません";
    QTest::newRow("root never sent") << one(treeMessage(smallPage(), true, 8)) << "根のノードがありません";
    // The same nodes that are taken as a whole tree, but marked as a change with nothing yet to
    // apply them to.
    QTest::newRow("change before the whole tree")
        << one(treeMessage(smallPage(), false)) << "木の全体より先に変更が来ました";
    QTest::newRow("bytes after the update") << one(treeMessage(smallPage()) + "x") << "中身が余っています";
    QTest::newRow("update cut short") << one(treeMessage(smallPage()).chopped(3)) << "中身が途中で切れています";
    // The heading again, now with children 3 and 9. Node 3 is known from the first message, 9 from
    // neither, so a change has to be judged together with the tree it is applied to.
    QList<AccessibleNode> dangling = smallPage().mid(1, 1);
    dangling[0].children.append(9);
    QTest::newRow("change naming a child never sent")
        << QByteArrayList{treeMessage(smallPage()), treeMessage(dangling, false)} << "子のノードがありません";
}

void TestPageAccessibility::lyingTreeEndsTheHost()
{
    QFETCH(QByteArrayList, trees);
    QFETCH(QString, reason);
    // Writes the messages as pairs of type and bytes where the scripted host is to find them. The
    // stream version is fixed because the host has to read the same layout. The file closes when
    // the lambda returns, so it is complete before a host is started.
    const auto script = [this](const QByteArrayList& messages) {
        QList<QPair<quint32, QByteArray>> sent;
        for (const QByteArray& message : messages)
            sent.append({quint32(HostSchema::AccessibilityTree), message});
        QFile file(m_scripts.filePath(QStringLiteral("script")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        QDataStream out(&file);
        out.setVersion(QDataStream::Qt_6_4);
        out << sent;
        // A child process takes over the environment at its start, so this has to be set before
        // the navigation that starts the host.
        qputenv("TOLVANE_TEST_MESSAGES", QFile::encodeName(file.fileName()));
        return true;
    };
    QVERIFY(script(trees));
    // Counted before the browser exists, so that whatever the browser and its host open later
    // shows up as a difference.
    const int descriptors = openDescriptors();
    WebBrowser browser(QStringLiteral(SCRIPTED_HOST));
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QSignalSpy lost(&browser, &WebBrowser::engineFailed);
    browser.Navigate2(m_server.url(QStringLiteral("/page")));
    // Read right after the navigation, while the host still runs. It is needed later to tell
    // whether this process is gone and whether the next one is another.
    const qint64 host = browser.hostProcessId();
    QVERIFY(host > 0);
    // The navigation under way completes once either way.
    QVERIFY(completesExactly(complete, 1, 5000));
    // Asked once and kept: the widget outlives its host, so the same interface shows the tree now
    // and its absence afterwards.
    QAccessibleInterface* view =
        QAccessible::queryAccessibleInterface(browser.findChild<QWidget*>(QStringLiteral("WBView")));
    if (reason.isEmpty()) {
        // value() gives an empty string when no failure was recorded, whereas at() needs an entry
        // to be there.
        QVERIFY2(lost.isEmpty(), qPrintable(lost.value(0).value(0).toString()));
        QCOMPARE(browser.LocationName(), QStringLiteral("代役"));
        QCOMPARE(browser.hostProcessId(), host);
        QVERIFY(find(view, QAccessible::Link, QStringLiteral("リンク")) != nullptr);
        // The row with two messages renames the heading in the second, so finding the new name
        // shows that the change was applied to the first tree.
        const QString heading = trees.size() > 1 ? QStringLiteral("新しい見出し") : QStringLiteral("見出し");
        QVERIFY(find(view, QAccessible::Heading, heading) != nullptr);
        QVERIFY(brokenLink(view).isEmpty());
        return;
    }
    // Ended, with one error entry that names the reason; nothing of its tree stays.
    QCOMPARE(lost.count(), 1);
    const QString entry = lost.at(0).at(0).toString();
    // The whole phrase is asked for, with the message's type and the row's reason, so a host ended
    // over a different rule fails the row.
    QVERIFY2(entry.contains(QStringLiteral("決まりに外れたものを送りました: AccessibilityTree: ") + reason),
             qPrintable(entry));
    QCOMPARE(browser.LocationName(), QStringLiteral("ページが応答しません"));
    QTRY_VERIFY_WITH_TIMEOUT(processGone(host), 5000);
    QCOMPARE(view->childCount(), 0);
    // None of its descriptors stays (some of the window's own from before may have closed meanwhile).
    QTRY_VERIFY2_WITH_TIMEOUT(openDescriptors() <= descriptors,
                              qPrintable(QStringLiteral("%1, %2 before").arg(openDescriptors()).arg(descriptors)),
                              2000);
    // The next navigation starts a host of its own.
    QVERIFY(script({}));
    browser.Navigate2(m_server.url(QStringLiteral("/page")));
    QTRY_COMPARE_WITH_TIMEOUT(complete.count(), 2, 5000);
    QCOMPARE(browser.LocationName(), QStringLiteral("代役"));
    QVERIFY(browser.hostProcessId() > 0 && browser.hostProcessId() != host);
    // Still the one failure from before: the second host was not lost.
    QCOMPARE(lost.count(), 1);
}

// The test class is defined in this source file and not in a header, so the moc output for its
// Q_OBJECT has to be included here, after the class.
TOLVANE_TEST_MAIN(TestPageAccessibility)
#include "tst_pageaccessibility.moc"
