# Included by ctest before it runs any test (the top directory's TEST_INCLUDE_FILES): the
# environment every test's processes inherit.
# Python imports modules from the checkout (the fixtures, the desktop tests' helpers) and would
# leave __pycache__ folders beside them.
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
# One locale whatever the caller's (a login without LANG, root under sudo): the tools the tests
# compare with (ssh-keygen showing a key's comment, among others) print text beyond ASCII only in a
# UTF-8 locale, and escape it otherwise.
set(ENV{LC_ALL} C.UTF-8)
