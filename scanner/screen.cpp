// placeholder: the screen module
