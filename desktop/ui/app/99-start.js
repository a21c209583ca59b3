// Runs once, after every other script of the page has loaded.
init().catch(toastError);
