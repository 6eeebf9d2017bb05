// placeholder: the results module
