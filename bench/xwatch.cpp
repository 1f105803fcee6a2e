// One window on the X server as the user sees it, for the benchmark: the frames that reach it (its damage),
// the time from an input sent through the server (XTEST) to a changed picture in a part of it, and the
// picture itself. The display is $DISPLAY. One command a line on standard input, one answer a line:
//   window ID                  the window to watch, damage on it counted from now on
//   area X Y W H               the part of the window whose damage counts (window pixels; all of it at first)
//   find RRGGBB                the box around the pixels of that colour in the window: X Y W H, or "none"
//   grab X Y W H FILE          that part of the window into a PPM file
//   size W H                   the window's new size
//   focus                      the keyboard focus to the window
//   move X Y, click X Y        the pointer to that place of the window, and a click of the left button there
//   quiet MS BOUND             waits until no damage has come for MS ms, at most BOUND ms: "ok" or "busy"
//   frames SECONDS             the frames seen in the area over that time, and the damage events; damage
//                              within 4 ms of the last (server time) is the same frame
//   latency KIND X Y RX RY RW RH
//                              KIND key, click, wheelup or wheeldown, at X Y (keys go to the focus): the ms
//                              from the input to the damage after which RX RY RW RH differs, -1 after 3 s
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr long kFrameGapMs = 4;
constexpr int kChangeBoundMs = 3000;
constexpr int kQuietMs = 300;

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Box
{
    int x = 0, y = 0, w = 0, h = 0;
    bool meets(const XRectangle& r) const
    {
        return r.x < x + w && x < r.x + r.width && r.y < y + h && y < r.y + r.height;
    }
};

bool badRequest = false;
int onError(Display*, XErrorEvent*)
{
    badRequest = true;
    return 0;
}

class Watch
{
public:
    explicit Watch(Display* display) : m_dpy(display)
    {
        int error = 0;
        XDamageQueryExtension(m_dpy, &m_damageBase, &error);
    }

    void setWindow(Window window)
    {
        if (m_damage != 0)
            XDamageDestroy(m_dpy, m_damage);
        m_window = window;
        m_damage = XDamageCreate(m_dpy, window, XDamageReportRawRectangles);
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_dpy, window, &attributes);
        m_area = {0, 0, attributes.width, attributes.height};
        XSync(m_dpy, False);
    }
    void setArea(Box area) { m_area = area; }

    // Damage in the area until the deadline; onDamage(area, server ms, arrival ms) returns true to stop.
    bool pump(double deadline, const std::function<bool(const XRectangle&, Time, double)>& onDamage)
    {
        for (;;) {
            while (XPending(m_dpy) > 0) {
                XEvent event;
                XNextEvent(m_dpy, &event);
                if (event.type != m_damageBase + XDamageNotify)
                    continue;
                const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
                if (damage.damage == m_damage && m_area.meets(damage.area) &&
                    onDamage(damage.area, damage.timestamp, nowMs()))
                    return true;
            }
            const double left = deadline - nowMs();
            if (left <= 0)
                return false;
            pollfd fd{ConnectionNumber(m_dpy), POLLIN, 0};
            poll(&fd, 1, int(left) + 1);
        }
    }

    bool quiet(int ms, int bound)
    {
        const double end = nowMs() + bound;
        while (pump(nowMs() + ms, [](const XRectangle&, Time, double) { return true; })) {
            if (nowMs() >= end)
                return false;
        }
        return true;
    }

    std::string frames(double seconds)
    {
        pump(nowMs(), [](const XRectangle&, Time, double) { return false; }); // what came before
        long frames = 0;
        long events = 0;
        Time last = 0;
        pump(nowMs() + seconds * 1000, [&](const XRectangle&, Time at, double) {
            ++events;
            if (frames == 0 || long(at - last) > kFrameGapMs)
                ++frames;
            last = at;
            return false;
        });
        return std::to_string(frames) + " " + std::to_string(events);
    }

    std::vector<char> picture(Box box)
    {
        XImage* image = XGetImage(m_dpy, m_window, box.x, box.y, unsigned(box.w), unsigned(box.h), AllPlanes, ZPixmap);
        if (image == nullptr)
            return {};
        std::vector<char> bytes(image->data, image->data + size_t(image->bytes_per_line) * size_t(image->height));
        XDestroyImage(image);
        return bytes;
    }

    std::string find(unsigned long colour)
    {
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_dpy, m_window, &attributes);
        XImage* image = XGetImage(m_dpy, m_window, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                                  AllPlanes, ZPixmap);
        if (image == nullptr)
            return "none";
        int left = attributes.width, top = attributes.height, right = -1, bottom = -1;
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                if ((XGetPixel(image, x, y) & 0xffffff) == colour) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        XDestroyImage(image);
        if (right < 0)
            return "none";
        std::ostringstream out;
        out << left << ' ' << top << ' ' << right - left + 1 << ' ' << bottom - top + 1;
        return out.str();
    }

    std::string grab(Box box, const std::string& file)
    {
        XImage* image = XGetImage(m_dpy, m_window, box.x, box.y, unsigned(box.w), unsigned(box.h), AllPlanes, ZPixmap);
        if (image == nullptr)
            return "failed";
        FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) {
            XDestroyImage(image);
            return "failed";
        }
        std::fprintf(out, "P6\n%d %d\n255\n", box.w, box.h);
        for (int y = 0; y < box.h; ++y) {
            for (int x = 0; x < box.w; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                const unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16),
                                              static_cast<unsigned char>(pixel >> 8),
                                              static_cast<unsigned char>(pixel)};
                std::fwrite(rgb, 1, 3, out);
            }
        }
        std::fclose(out);
        XDestroyImage(image);
        return "ok";
    }

    void moveTo(int x, int y)
    {
        int rootX = 0, rootY = 0;
        Window child = 0;
        XTranslateCoordinates(m_dpy, m_window, DefaultRootWindow(m_dpy), x, y, &rootX, &rootY, &child);
        XTestFakeMotionEvent(m_dpy, DefaultScreen(m_dpy), rootX, rootY, CurrentTime);
        XSync(m_dpy, False);
    }

    void press(unsigned button)
    {
        XTestFakeButtonEvent(m_dpy, button, True, CurrentTime);
        XTestFakeButtonEvent(m_dpy, button, False, CurrentTime);
        XFlush(m_dpy);
    }

    void focus()
    {
        XSetInputFocus(m_dpy, m_window, RevertToParent, CurrentTime);
        XSync(m_dpy, False);
    }

    void resize(int w, int h)
    {
        XResizeWindow(m_dpy, m_window, unsigned(w), unsigned(h));
        XSync(m_dpy, False);
    }

    double latency(const std::string& kind, int x, int y, Box changed)
    {
        if (kind != "key")
            moveTo(x, y);
        quiet(kQuietMs, kChangeBoundMs);
        const std::vector<char> before = picture(changed);
        pump(nowMs(), [](const XRectangle&, Time, double) { return false; });
        const double sent = nowMs();
        if (kind == "key") {
            const KeyCode code = XKeysymToKeycode(m_dpy, KeySym(XK_a + m_letter++ % 26));
            XTestFakeKeyEvent(m_dpy, code, True, CurrentTime);
            XTestFakeKeyEvent(m_dpy, code, False, CurrentTime);
            XFlush(m_dpy);
        } else if (kind == "click")
            press(Button1);
        else if (kind == "wheelup")
            press(Button4);
        else if (kind == "wheeldown")
            press(Button5);
        else
            return -1;
        double seen = -1;
        pump(sent + kChangeBoundMs, [&](const XRectangle& area, Time, double arrived) {
            if (!changed.meets(area) || picture(changed) == before)
                return false;
            seen = arrived;
            return true;
        });
        return seen < 0 ? -1 : seen - sent;
    }

private:
    Display* m_dpy;
    int m_damageBase = 0;
    Damage m_damage = 0;
    Window m_window = 0;
    Box m_area;
    unsigned m_letter = 0;
};

} // namespace

int main()
{
    Display* display = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    if (display == nullptr || !XDamageQueryExtension(display, &event, &error) ||
        !XTestQueryExtension(display, &event, &error, &major, &minor)) {
        std::fputs("xwatch: no display with the DAMAGE and XTEST extensions\n", stderr);
        return 2;
    }
    XSetErrorHandler(onError);
    Watch watch(display);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::string answer = "ok";
        badRequest = false;
        if (command == "window") {
            std::string id;
            in >> id;
            watch.setWindow(Window(std::stoul(id, nullptr, 0)));
        } else if (command == "area") {
            Box box;
            in >> box.x >> box.y >> box.w >> box.h;
            watch.setArea(box);
        } else if (command == "find") {
            std::string colour;
            in >> colour;
            answer = watch.find(std::stoul(colour, nullptr, 16));
        } else if (command == "grab") {
            Box box;
            std::string file;
            in >> box.x >> box.y >> box.w >> box.h >> file;
            answer = watch.grab(box, file);
        } else if (command == "size") {
            int w = 0, h = 0;
            in >> w >> h;
            watch.resize(w, h);
        } else if (command == "focus") {
            watch.focus();
        } else if (command == "move" || command == "click") {
            int x = 0, y = 0;
            in >> x >> y;
            watch.moveTo(x, y);
            if (command == "click")
                watch.press(Button1);
        } else if (command == "quiet") {
            int ms = 0, bound = 0;
            in >> ms >> bound;
            answer = watch.quiet(ms, bound) ? "ok" : "busy";
        } else if (command == "frames") {
            double seconds = 0;
            in >> seconds;
            answer = watch.frames(seconds);
        } else if (command == "latency") {
            std::string kind;
            int x = 0, y = 0;
            Box box;
            in >> kind >> x >> y >> box.x >> box.y >> box.w >> box.h;
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", watch.latency(kind, x, y, box));
            answer = text;
        } else {
            answer = "unknown";
        }
        XSync(display, False);
        std::cout << (badRequest ? "failed" : answer) << std::endl;
    }
    XCloseDisplay(display);
    return 0;
}
