# Every external library the program links, found once here.

find_package(MPI COMPONENTS C REQUIRED)
set(TOVRIK_VTK_COMPONENTS
  CommonCore CommonDataModel CommonExecutionModel CommonMath CommonTransforms
  CommonComputationalGeometry
  FiltersCore FiltersGeneral FiltersSources FiltersModeling FiltersExtraction
  FiltersGeometry FiltersPoints
  IOCore IOGeometry IOPLY IOXML IOXMLParser IOImage
  ImagingCore
  RenderingCore RenderingOpenGL2 RenderingFreeType RenderingAnnotation
  InteractionStyle InteractionWidgets
)
find_package(VTK 9.1 REQUIRED COMPONENTS ${TOVRIK_VTK_COMPONENTS})

find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(EXPAT REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Freetype REQUIRED)
find_package(Fontconfig REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(POLYCLIPPING REQUIRED IMPORTED_TARGET polyclipping)
find_package(nanoflann QUIET)
find_package(Threads REQUIRED)
find_package(CGAL 5.5 REQUIRED)

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets OpenGL OpenGLWidgets Test)

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
