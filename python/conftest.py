# The package's own tests and examples use its plugin from this folder.
pytest_plugins = ["vboard.pytest_plugin"]
