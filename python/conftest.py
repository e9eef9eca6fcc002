# The package's own tests and examples use its plugin from this folder;
# pytester runs the plugin's own tests in pytest itself.
pytest_plugins = ["vboard.pytest_plugin", "pytester"]
