// The floor for the idle figures: a bare Qt Widgets window with the same three fields and nothing else.
//   floor_widgets [--share-gl]   (--share-gl sets the OpenGL sharing that Qt WebEngine asks for)
#include <QApplication>
#include <QLineEdit>
#include <QWidget>

#include <cstring>

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--share-gl") == 0)
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("floor widgets"));
    window.resize(406, 60);
    for (const QRect& r : {QRect(0, 0, 406, 18), QRect(0, 16, 105, 18), QRect(104, 16, 302, 18)})
        (new QLineEdit(QStringLiteral("text"), &window))->setGeometry(r);
    window.show();
    return QApplication::exec();
}
