#include "app/app.h"

int main(int argc, char** argv) { return zun::app::run(argc, argv); }
