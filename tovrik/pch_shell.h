// Precompiled header block of the shell: Qt widgets and the VTK rendering headers.
#pragma once
#include "tovrik/pch_core.h"

#include <QtCore>
#include <QtGui>
#include <QtWidgets>
#include <vtkActor.h>
#include <vtkRenderer.h>
