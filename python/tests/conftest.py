pytest_plugins = ["halsim.pytest_plugin", "pytester"]
