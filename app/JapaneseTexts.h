#pragma once

class QCoreApplication;

// Qt's own texts (context menus, dialog buttons) and the web engine's in Japanese, whatever the user's
// locale, like the program's own texts. Call before the first window is made.
void useJapaneseTexts(QCoreApplication& app);
