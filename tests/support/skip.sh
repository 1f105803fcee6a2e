# Sourced by the tests' shell launchers. skip_test <reason> skips the test (exit 77) and says why; where CI
# runs (CI set), a test that cannot have what it needs fails instead, so that it cannot vanish unseen.
in_ci() {
    [ -n "${CI:-}" ] && [ "$CI" != false ] && [ "$CI" != 0 ]
}

skip_test() {
    if in_ci; then
        echo "FAIL: $1 (CI is set, and this test must run there)"
        exit 1
    fi
    echo "SKIP: $1"
    exit 77
}
