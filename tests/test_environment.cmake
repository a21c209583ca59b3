# Included by ctest before it runs any test (the top directory's TEST_INCLUDE_FILES): the
# environment every test's processes inherit. Python imports modules from the checkout (the
# fixtures, the desktop tests' helpers) and would leave __pycache__ folders beside them.
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
