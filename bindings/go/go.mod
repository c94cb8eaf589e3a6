module quorvanes3

go 1.19
