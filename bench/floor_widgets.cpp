// The floor for the idle figures: a bare Qt Widgets window with the program's title and three fields showing
// the same texts as the program's, and nothing else.
//   floor_widgets [--share-gl] [--picture FILE Y] <update URL> <expected title> <check URL>
//   (--share-gl sets the OpenGL sharing that Qt WebEngine asks for; --picture shows that picture below the
//   fields from Y on, as the program shows its resting page, and sizes the window to it)
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

int main(int argc, char* argv[])
{
    QStringList texts;
    bool shareGl = false;
    QString picture;
    int pictureY = 0;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--share-gl")
            shareGl = true;
        else if (QByteArray(argv[i]) == "--picture" && i + 2 < argc) {
            picture = QString::fromLocal8Bit(argv[++i]);
            pictureY = QByteArray(argv[++i]).toInt();
        } else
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
    if (!picture.isEmpty()) {
        auto* still = new QLabel(&window);
        const QPixmap pixmap(picture);
        still->setPixmap(pixmap);
        still->setGeometry(0, pictureY, pixmap.width(), pixmap.height());
        window.resize(pixmap.width(), pictureY + pixmap.height());
    }
    window.show();
    return QApplication::exec();
}
