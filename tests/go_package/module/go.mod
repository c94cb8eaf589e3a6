module example.com/app

go 1.19

require quorvanes3 v0.0.0

// run.sh points this at the checkout's bindings/go, as a user's go.mod does.
replace quorvanes3 => ../../../bindings/go
