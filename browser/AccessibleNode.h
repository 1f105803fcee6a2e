#pragma once

#include <QAccessible>
#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>

// One node of the page's accessibility tree as the page host sends it to the window: what a screen reader asks
// of it, in a form of the program's own, with fixed bounds that the window checks before it takes a record.
struct AccessibleNode
{
    // What a screen reader is told of a node, as bits.
    enum State : quint32 {
        Focusable = 1U << 0,
        Focused = 1U << 1,
        Invisible = 1U << 2,
        Offscreen = 1U << 3,
        Disabled = 1U << 4,
        Checkable = 1U << 5,
        Checked = 1U << 6,
        Mixed = 1U << 7,
        Pressed = 1U << 8,
        ReadOnly = 1U << 9,
        Editable = 1U << 10,
        MultiLine = 1U << 11,
        Password = 1U << 12,
        Selectable = 1U << 13,
        Selected = 1U << 14,
        MultiSelectable = 1U << 15,
        Expandable = 1U << 16,
        Expanded = 1U << 17,
        Collapsed = 1U << 18,
        Linked = 1U << 19,
        Traversed = 1U << 20,
        HasPopup = 1U << 21,
        Busy = 1U << 22,
        DefaultButton = 1U << 23,
        Modal = 1U << 24,
        SelectableText = 1U << 25,
        SearchEdit = 1U << 26,
        Invalid = 1U << 27,
    };
    static constexpr quint32 kKnownStates = (1U << 28) - 1;

    // What can be done to it from the window.
    enum Action : quint32 {
        Press = 1U << 0,    // as a click: a link followed, a button pressed, a box ticked
        Focus = 1U << 1,    // the keyboard's focus
        SetText = 1U << 2,  // the field's whole text replaced; only where the host sent that text whole
        SetValue = 1U << 3, // a range's value (a slider, a number field)
        Increase = 1U << 4,
        Decrease = 1U << 5,
    };
    static constexpr quint32 kKnownActions = (1U << 6) - 1;

    // The bounds of what the window takes: a record or an update beyond them is a lie.
    static constexpr int kMostNodes = 5000;
    static constexpr int kDeepest = 64;
    static constexpr int kLongestText = 4096;          // each of a node's texts, in UTF-16 units
    static constexpr qint64 kMostCharacters = 1 << 20; // all the texts of one update together
    static constexpr int kFarthest = 1000000;          // a place or size in the page, in logical pixels

    quint32 id = 0; // never 0; unique while the node lives
    qint32 role = QAccessible::NoRole;
    quint32 states = 0;
    quint32 actions = 0;
    QString name;
    QString description;
    QString value;
    QString text;      // an editable field's text
    qint32 cursor = 0; // in text
    qint32 selectionStart = 0;
    qint32 selectionEnd = 0; // equal to the start: nothing selected
    bool ranged = false;     // a slider, a number field: the four numbers below mean something
    double current = 0;
    double minimum = 0;
    double maximum = 0;
    double step = 0;
    QRect rect; // in the page, logical pixels from its top left corner
    QList<quint32> children;

    // A role of Qt's that a node may have.
    static bool isKnownRole(qint32 role);
    // The node's states as Qt's, and Qt's as the node's.
    static quint32 statesOf(const QAccessible::State& state);
    static QAccessible::State qtState(quint32 states);

    // Why the record is outside the bounds, or empty when it is within them.
    QString problem() const;
    qint64 characters() const { return name.size() + description.size() + value.size() + text.size(); }

    bool operator==(const AccessibleNode& other) const;
    bool operator!=(const AccessibleNode& other) const { return !(*this == other); }

    // The tree's change as one message: the records that are new or changed, the root and the focused node.
    // Whatever the root no longer reaches is gone. A reset starts from nothing.
    struct Update
    {
        bool reset = false;
        quint32 root = 0;
        quint32 focus = 0; // 0: no node of the page has the focus
        QList<AccessibleNode> nodes;

        QByteArray pack() const;
        // False, with the reason, for a payload that is not one update read whole, or a record beyond the bounds.
        static bool unpack(const QByteArray& payload, Update* update, QString* problem);
    };

    // What the window asks the host to do to a node: one action, with the text or value it sets.
    struct Request
    {
        static constexpr int kLongestInput = 1 << 16;

        quint32 node = 0;
        quint32 action = 0;
        QString text;
        double value = 0;

        QByteArray pack() const;
        // False for a payload that is not one request read whole, of one known action and a text within bounds.
        static bool unpack(const QByteArray& payload, Request* request);
    };
};
