# The user suite runs inside the test venv, never in this interpreter.
collect_ignore = ["user_suite"]
