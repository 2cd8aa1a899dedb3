// The floor that the desktop application's start-up and memory are compared with:
// one Qt WebEngine window of the same size showing a tiny page, nothing else.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QWebEngineView view;
  view.resize(780, 760);
  view.setHtml(QStringLiteral("<!doctype html><html><head><title>minimal</title></head>"
                              "<body><p>minimal Qt WebEngine page</p></body></html>"));
  view.show();
  return application.exec();
}
