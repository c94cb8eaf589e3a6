import os
import sys

# The package under test is the one of this tree, installed or not.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

pytest_plugins = ["quorvane_s3.pytest_plugin"]
