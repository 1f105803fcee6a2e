# Compiler settings shared by every target of the project.
add_library(tolvane_common INTERFACE)
target_compile_features(tolvane_common INTERFACE cxx_std_17)
target_compile_options(tolvane_common INTERFACE -Wall -Wextra -Wpedantic
    # Hardened as Debian builds its packages, in every build: fortified calls need the optimiser.
    -fstack-protector-strong -fstack-clash-protection
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
target_link_options(tolvane_common INTERFACE -Wl,-z,relro -Wl,-z,now)
target_compile_definitions(tolvane_common INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_USE_QSTRINGBUILDER
    QT_DISABLE_DEPRECATED_BEFORE=0x060400
    TOLVANE_VERSION="${TOLVANE_VERSION}")
target_include_directories(tolvane_common INTERFACE ${PROJECT_SOURCE_DIR})
