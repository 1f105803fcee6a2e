#pragma once

#include <QObject>
#include <QTimer>

// The text caret blinks only where someone may be looking: never without a window system, and on a display
// only for 10 seconds after the last key press or click, as GTK desktops do; then it stays lit. Each blink
// wakes the program, which otherwise sleeps between its ticks.
class CaretBlink : public QObject
{
    Q_OBJECT

public:
    explicit CaretBlink(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setBlinking(bool blinking);

    int m_flashTime;
    bool m_blinking = true;
    QTimer m_stop;

    static constexpr int kBlinkMs = 10000;
};
