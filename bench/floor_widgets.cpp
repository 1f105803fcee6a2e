// The floor for the idle figures: a bare Qt Widgets window with the program's title and three fields showing
// the same texts as the program's, and nothing else.
//   floor_widgets [--share-gl] <update URL> <expected title> <check URL>
//   (--share-gl sets the OpenGL sharing that Qt WebEngine asks for)
#include <QApplication>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>

int main(int argc, char* argv[])
{
    QStringList texts;
    bool shareGl = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--share-gl")
            shareGl = true;
        else
            texts.append(QString::fromLocal8Bit(argv[i]));
    }
    if (shareGl)
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tolvane クイックアップデート (floor)"));
    window.resize(406, 60);
    // The program's places, font and border.
    const QRect places[] = {QRect(0, 0, 361, 18), QRect(0, 16, 105, 18), QRect(104, 16, 257, 18)};
    for (int i = 0; i < 3; ++i) {
        auto* field = new QLineEdit(texts.value(i), &window);
        QFont font = field->font();
        font.setPixelSize(12);
        field->setFont(font);
        field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #8a8a8a; padding: 0px 1px; }"));
        field->setGeometry(places[i]);
    }
    window.show();
    return QApplication::exec();
}
